#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the small client project with autoconf, automake and libtool, the
# staged front-ends given to configure as AR, RANLIB and NM: configure's
# checks accept them, libtool archives and indexes the library through them,
# the program links against it and runs, and every front-end run loaded the
# plug-in.
#
# Usage: autotools_client_test.sh cc bindir libdir libexecdir tooldir
#            target version plugin-name fixture-plugin program...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cc=$1
shift
require autoreconf aclocal automake libtoolize make bash
make_work_dir
stage_installation "$@"

src=$work/src
cp -R "$here/project" "$src"
cd "$src"
autoreconf -fi >"$work/autoreconf.log" 2>&1 || { cat "$work/autoreconf.log"; fail "autoreconf failed"; }

# configure runs the tools inside its checks with their output sent to its
# log, so the trace of the shell, on a descriptor of its own, is what names
# every run.
WEFT_FIXTURE_RECORD=$work/configure-loads.txt BASH_XTRACEFD=9 bash -x ./configure CC="$cc" \
  AR="$staged_bin/vorn-ar" RANLIB="$staged_bin/vorn-ranlib" NM="$staged_bin/vorn-nm" \
  >"$work/configure.log" 2>&1 9>"$work/configure.trace" \
  || { cat "$work/configure.log"; fail "configure failed (see config.log)"; }
for check in "the archiver ($staged_bin/vorn-ar) interface... ar" \
             "the name lister ($staged_bin/vorn-nm) interface... BSD nm" \
             "for archiver @FILE support... @" \
             "command to parse $staged_bin/vorn-nm output from $cc object... ok"; do
  grep -qF "checking $check" "$work/configure.log" || fail "configure did not find: checking $check"
done
# Only a command started from the trace's own command position is a run.
sed -n "s|^+* \($staged_bin/vorn-\)|\1|p" "$work/configure.trace" >"$work/configure-runs.log"
expect_configure_runs_loaded "$work/configure-runs.log" "$work/configure-loads.txt"

# With V=1 make echoes its commands and libtool each command it runs.
WEFT_FIXTURE_RECORD=$work/loads.txt make V=1 >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; fail "the client's build failed"; }
expect_every_run_loaded "$work/build.log" "$work/loads.txt"
expect_client_built "$src/calc_demo" "$src/calc.syms" "$src/.libs/libcalc.a"
