#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Configures, builds and runs every test, with warnings as errors.
# Usage: scripts/test.sh [-j jobs] [--preset name] [build-dir [cmake-options...]]
#
# The configuration is a configure preset of CMakePresets.json: default
# unless --preset names another (release, static, musl, distribution).
#
# How many jobs run at once: -j sets it for the build and the tests alike.
# Without it the build takes CMAKE_BUILD_PARALLEL_LEVEL and CTest takes
# CTEST_PARALLEL_LEVEL from the environment, as both do on their own; the
# build otherwise runs as many jobs as its build tool chooses, and the
# tests as many as the machine has processors.
set -euo pipefail
. "$(dirname "$0")/common.sh"
jobs=
preset=default
usage="Usage: $0 [-j jobs] [--preset name] [build-dir [cmake-options...]]"
while [ $# -gt 0 ]; do
  case $1 in
    -j) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
        jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --preset) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
        preset=$2; shift 2 ;;
    --preset=*) preset=${1#--preset=}; shift ;;
    *) break ;;
  esac
done
if [ -n "$jobs" ] && ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: -j wants a number of jobs, not '$jobs'" >&2
  exit 2
fi
build=${1:-$root/build}
shift $(($# > 0 ? 1 : 0))
vorn_configure "$build" "$preset" "$@"

build_jobs=(--parallel)
test_jobs=(--parallel "$(nproc 2>/dev/null || echo 2)")
if [ -n "$jobs" ]; then
  build_jobs=(--parallel "$jobs")
  test_jobs=(--parallel "$jobs")
else
  # cmake --build reads CMAKE_BUILD_PARALLEL_LEVEL only when not given
  # --parallel, and ctest CTEST_PARALLEL_LEVEL only when not given -j.
  [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || build_jobs=()
  [ -z "${CTEST_PARALLEL_LEVEL:-}" ] || test_jobs=()
fi
cmake --build "$build" "${build_jobs[@]}"
ctest --test-dir "$build" --output-on-failure "${test_jobs[@]}"
