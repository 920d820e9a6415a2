#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# scripts/test.sh runs as many jobs as it is told: -j for the build and the
# tests alike; otherwise CMAKE_BUILD_PARALLEL_LEVEL for the build and
# CTEST_PARALLEL_LEVEL for the tests, which cmake --build and ctest read
# themselves only when not given a number; otherwise the build tool's
# choice and a test per processor.  cmake and ctest are stand-ins that note
# their arguments.
#
# Usage: test_script_jobs_test.sh source-dir
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
source_dir=$1
make_work_dir
unset CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL
mkdir "$work/bin"
for program in cmake ctest; do
  printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >>"%s/calls"\n' "$program" "$work" >"$work/bin/$program"
  chmod +x "$work/bin/$program"
done
processors=$(nproc)

# Each case: the environment and options, '|', the jobs option cmake
# --build is given, '|', the one ctest is given.
cases=(
  "|--parallel|--parallel $processors"
  "-j 3|--parallel 3|--parallel 3"
  "-j12|--parallel 12|--parallel 12"
  "CMAKE_BUILD_PARALLEL_LEVEL=2||--parallel $processors"
  "CTEST_PARALLEL_LEVEL=5|--parallel|"
  "CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=5||"
  "CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=5 -j 4|--parallel 4|--parallel 4"
)
for row in "${cases[@]}"; do
  IFS='|' read -r given build_jobs test_jobs <<<"$row"
  settings=() options=()
  for word in $given; do
    case $word in
      *=*) settings+=("$word") ;;
      *) options+=("$word") ;;
    esac
  done
  : >"$work/calls"
  env "${settings[@]}" PATH="$work/bin:$PATH" bash "$source_dir/scripts/test.sh" "${options[@]}" "$work/build" \
    >"$work/out" 2>&1 || { cat "$work/out"; fail "[$given]: scripts/test.sh failed"; }
  expected="cmake --build $work/build${build_jobs:+ $build_jobs}
ctest --test-dir $work/build --output-on-failure${test_jobs:+ $test_jobs}"
  [ "$(grep -v '^cmake -S' "$work/calls")" = "$expected" ] \
    || fail "[$given]: scripts/test.sh ran [$(cat "$work/calls")], expected [$expected] after configuring"
done

status=0
bash "$source_dir/scripts/test.sh" -j none "$work/build" >"$work/out" 2>&1 || status=$?
[ "$status" = 2 ] && grep -qF "wants a number of jobs, not 'none'" "$work/out" \
  || fail "-j none: status $status, $(cat "$work/out")"
