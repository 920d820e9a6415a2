#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the small client project with CMake and the given generator, the
# staged front-ends set as CMAKE_AR, CMAKE_RANLIB and CMAKE_NM: the library
# is archived, indexed and listed through them, the program links against it
# and runs, and every front-end run of the build loaded the plug-in.
#
# Usage: cmake_client_test.sh cmake generator cc bindir libdir libexecdir
#            tooldir target version plugin-name fixture-plugin program...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cmake=$1 generator=$2 cc=$3
shift 3
case $generator in
  Ninja) require ninja; verbose=(-v) ;;
  *) require make; verbose=(VERBOSE=1) ;;
esac
make_work_dir
stage_installation "$@"

build=$work/build
"$cmake" -S "$here/project" -B "$build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_AR="$staged_bin/vorn-ar" -DCMAKE_RANLIB="$staged_bin/vorn-ranlib" -DCMAKE_NM="$staged_bin/vorn-nm" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "cmake could not configure the client"; }

# The build runs the tools by the paths it was given; its verbose log names
# each run, and the plug-in's record names each run that loaded it.
WEFT_FIXTURE_RECORD=$work/loads.txt "$cmake" --build "$build" -- "${verbose[@]}" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; fail "the client's build failed"; }
expect_every_run_loaded "$work/build.log" "$work/loads.txt"
expect_client_built "$build/calc_demo" "$build/calc.syms" "$build/libcalc.a"
