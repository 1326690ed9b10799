#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer,
# in build-asan/) and runs the whole suite (unit, e2e, browser) under a virtual display.
# Any sanitizer report, from a test program or from a program a test started, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install.sh
# The benchmarks are not built here: under the sanitizers they would measure nothing (the run
# command's optimised build in build/ builds them).
ZR_SANITIZE=1 ZR_BENCH=OFF ZR_BUILD_DIR=build-asan bash scripts/build.sh
# Some tests need the program without the sanitizers (running out of descriptors, which their own
# checks need) or are worth running optimised too (the window run's install and restart, which a
# quick program can finish before its window is made): a small
# optimised build of just those tests and the programs they start, in build-opt/, run by the suite
# below (cmake/parts/97-optimised.cmake).
ZR_SANITIZE=0 ZR_BENCH=OFF ZR_BUILD_TYPE=Release ZR_BUILD_DIR=build-opt \
  ZR_TARGETS="test_limits test_hostile_input test_update_packaged" bash scripts/build.sh
# The page's browser tests drive Debian's chromium through playwright-core (pinned in the lock file).
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  npm ci --prefix tests/browser --no-audit --no-fund
fi
REPORTS="$ROOT/build-asan/sanitizer-reports"
rm -rf "$REPORTS"; mkdir -p "$REPORTS"
export ASAN_OPTIONS="log_path=$REPORTS/asan:detect_leaks=1:halt_on_error=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$REPORTS/ubsan:print_stacktrace=1:halt_on_error=1"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
# Tests' waits are written for an optimised build on an idle machine; the sanitizer build on a
# busy machine with two cores needs several times longer (tests/support/time_limits.h).
export ZR_TEST_TIME_FACTOR="${ZR_TEST_TIME_FACTOR:-5}"
cd build-asan
JOBS=$(( $(nproc) > 4 ? 4 : $(nproc) ))
status=0
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j"$JOBS" "$@" || status=$?
else
  ctest --output-on-failure -j"$JOBS" "$@" || status=$?
fi
if compgen -G "$REPORTS/*" >/dev/null; then
  echo "Sanitizer reports:"
  for f in "$REPORTS"/*; do echo "== $f"; head -c 20000 "$f"; echo; done
  exit 1
fi
exit $status
