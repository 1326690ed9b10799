#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite (unit, e2e, browser) under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/build.sh
# The page's browser tests drive Debian's chromium through playwright-core (pinned in the lock file).
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  npm ci --prefix tests/browser --no-audit --no-fund
fi
cd build
JOBS=$(( $(nproc) > 4 ? 4 : $(nproc) ))
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j"$JOBS" "$@"
fi
exec ctest --output-on-failure -j"$JOBS" "$@"
