#!/usr/bin/env bash
# The configure's choice of compiler: clang 16 when none is named, a refusal naming clang-16 for
# g++ older than 13. Each configure stops right after the compiler check.
# Usage: compiler_choice.sh SOURCE_DIR
set -uo pipefail
SRC=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail=0

if command -v clang++-16 >/dev/null; then
  out=$(env -u CXX -u CC cmake -S "$SRC" -B "$WORK/plain" -DZR_CHECK_COMPILER_ONLY=ON 2>&1)
  if ! grep -q "C++ compiler: Clang 16\..* .*clang++-16" <<<"$out"; then
    echo "a configure naming no compiler did not take clang++-16:"; echo "$out"; fail=1
  fi
fi

for gxx in g++-12 g++-11 g++-10; do
  command -v "$gxx" >/dev/null || continue
  out=$(cmake -S "$SRC" -B "$WORK/$gxx" -DZR_CHECK_COMPILER_ONLY=ON -DCMAKE_CXX_COMPILER="$gxx" 2>&1)
  rc=$?
  if [ $rc -eq 0 ] || ! grep -q "clang-16" <<<"$out"; then
    echo "a configure with $gxx was not refused with a message naming clang-16 (status $rc):"; echo "$out"; fail=1
  fi
done
# CXX from the environment counts as a named compiler too.
if command -v g++-12 >/dev/null; then
  out=$(CXX=g++-12 cmake -S "$SRC" -B "$WORK/env" -DZR_CHECK_COMPILER_ONLY=ON 2>&1)
  if [ $? -eq 0 ]; then echo "CXX=g++-12 was not refused:"; echo "$out"; fail=1; fi
fi
[ $fail -eq 0 ] && echo "compiler choice: ok"
exit $fail
