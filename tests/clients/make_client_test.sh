#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the small client project with a plain makefile, the staged
# front-ends given as AR (with ARFLAGS), RANLIB and NM: the program links
# against the library and runs, and every front-end run of the build loaded
# the plug-in.
#
# Usage: make_client_test.sh cc bindir libdir libexecdir tooldir target
#            version plugin-name fixture-plugin program...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cc=$1
shift
require make
make_work_dir
stage_installation "$@"

src=$work/src
cp -R "$here/project" "$src"
# make echoes every command it runs, so its output names each front-end run.
WEFT_FIXTURE_RECORD=$work/loads.txt make -C "$src" -f plain.mk CC="$cc" \
  AR="$staged_bin/vorn-ar" ARFLAGS=cr RANLIB="$staged_bin/vorn-ranlib" NM="$staged_bin/vorn-nm" \
  >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the client's build failed"; }
expect_every_run_loaded "$work/build.log" "$work/loads.txt"
grep -q "^ar -cr libcalc.a add.o mul.o name.o\$" <(front_end_runs "$work/build.log") \
  || fail "the archiver did not get ARFLAGS: $(cat "$work/build.log")"
expect_client_built "$src/calc_demo" "$src/calc.syms" "$src/libcalc.a"
