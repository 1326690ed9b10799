#!/usr/bin/env bash
# Configures and builds into build/ (or $ZR_BUILD_DIR) with clang 16.
# ZR_SANITIZE=1 makes the test build (AddressSanitizer and UndefinedBehaviorSanitizer);
# ZR_BUILD_TYPE picks the build type (RelWithDebInfo by default); ZR_TARGETS builds only those
# targets (all by default); ZR_JOBS sets the parallel jobs (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ZR_BUILD_DIR:-build}
ARGS=(-DCMAKE_BUILD_TYPE="${ZR_BUILD_TYPE:-RelWithDebInfo}" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
if [ "${ZR_SANITIZE:-0}" = 1 ]; then ARGS+=(-DZR_SANITIZE=ON); else ARGS+=(-DZR_SANITIZE=OFF); fi
if [ -n "${ZR_BENCH:-}" ]; then ARGS+=(-DZR_BENCH="$ZR_BENCH"); fi
# ZR_CCACHE=1: a compiler cache shared by several checkouts of the project on one machine. Off by
# default: a cached dependency file may name another checkout's headers, so a later incremental
# build there can miss a header change.
if [ "${ZR_CCACHE:-0}" = 1 ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=true
  ARGS+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  ARGS+=(-UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER)
fi
cmake -S . -B "$BUILD_DIR" "${ARGS[@]}" >/dev/null
TARGETS=()
for t in ${ZR_TARGETS:-}; do TARGETS+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j"${ZR_JOBS:-$(nproc)}" "${TARGETS[@]}"
