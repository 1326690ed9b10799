#!/usr/bin/env bash
# Runs one benchmark program from a baseline build and from the current build, one after the
# other, so that both figures come from the same run on the same (shared, loaded) machine.
#   bench/compare.sh BASE_BUILD_DIR NEW_BUILD_DIR bench_name [benchmark flags...]
# The baseline build is a Release build of the commit to compare against, e.g.
#   git worktree add /tmp/base <commit> && (cd /tmp/base && ZR_BUILD_TYPE=Release ZR_BUILD_DIR=build-rel \
#     cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target bench_scheduler)
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 BASE_BUILD_DIR NEW_BUILD_DIR bench_name [benchmark flags...]" >&2
  exit 2
fi
base=$1 new=$2 name=$3
shift 3
for side in base new; do
  dir=$base
  [ "$side" = new ] && dir=$new
  echo "== $side: $dir/$name"
  "$dir/$name" --benchmark_counters_tabular=true "$@"
done
