#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The front-ends under valgrind's memcheck: every run, through its main paths
# and its failures, must end with the status it has without valgrind and
# with no memory error and no leak.  What the driver keeps for the whole
# run stays reachable to the end, so no block may be lost, whatever the
# optimisation.  The tool is the fake one; valgrind follows no child.
# The configured folders are absolute and end in "/".
# Usage: valgrind_test.sh TARGET VERSION PLUGIN_NAME BINDIR LIBDIR LIBEXECDIR TOOLDIR_UP
#          PLUGIN FAKE_TOOL VORN_AR VORN_NM
set -euo pipefail
usage="TARGET VERSION PLUGIN_NAME BINDIR LIBDIR LIBEXECDIR TOOLDIR_UP PLUGIN FAKE_TOOL VORN_AR VORN_NM"
[ $# -eq 11 ] || { echo "usage: $0 $usage" >&2; exit 2; }
target=$1 version=$2 plugin_name=$3 bindir=$4 libdir=$5 libexecdir=$6 tooldir_up=$7
plugin=$8 fake_tool=$9 vorn_ar=${10} vorn_nm=${11}

# A cross build whose programs run under an emulator names it.
if [ -n "${VORN_EMULATOR:-}" ]; then
  echo "under an emulator ($VORN_EMULATOR): valgrind cannot run a program made for $VORN_CROSS_PROCESSOR: skipped"
  exit 77
fi
. "$(dirname "$0")/../common/tools.sh"
require_tool valgrind
valgrind=$(command -v valgrind)
# valgrind runs a program of another processor that the machine runs
# natively (i686 on x86_64) only with the debugging symbols of that
# processor's C library, which a cross build's machine need not have.
if [ -n "${VORN_CROSS_PROCESSOR:-}" ] &&
  ! probe=$("$valgrind" -q --error-exitcode=99 "$fake_tool" 2>&1 </dev/null) &&
  grep -q 'cannot be set up' <<<"$probe"; then
  echo "in a cross build: valgrind cannot start a program made for $VORN_CROSS_PROCESSOR here" \
    "(it needs the debugging symbols of that processor's C library, Debian's libc6-dbg for it): skipped"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-memcheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Relocation resolves links, so the paths it gives start from the real one.
work=$(cd "$work" && pwd -P)
failures=0
runs=0

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# memcheck NAME STATUS STDERR-PATTERN -- ENV... -- PROGRAM ARGS...: runs the
# program under memcheck in $work (or $run_in) with exactly the environment
# given, and checks its exit status, that its standard error matches the
# extended regular expression (or is empty, for an empty pattern), and that
# memcheck found nothing.
readonly memcheck_error_status=99
memcheck() {
  local name=$1 status=$2 pattern=$3
  shift 3
  [ "$1" = -- ] && shift
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  local log=$work/$name.memcheck err=$work/$name.err actual=0
  runs=$((runs + 1))
  (cd "${run_in:-$work}" && env -i "${env[@]}" "$valgrind" --tool=memcheck --error-exitcode=$memcheck_error_status \
     --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
     --log-file="$log" "$@" 2>"$err") || actual=$?
  if [ "$actual" -eq "$memcheck_error_status" ] || ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    fail "$name: memcheck reported errors"
    cat "$log" >&2
    return
  fi
  [ "$actual" -eq "$status" ] || fail "$name: exit status $actual, expected $status"
  if [ -z "$pattern" ]; then
    [ ! -s "$err" ] || { fail "$name: standard error is not empty"; cat "$err" >&2; }
  elif ! grep -Eq "$pattern" "$err"; then
    fail "$name: standard error does not match /$pattern/"
    cat "$err" >&2
  fi
}

# expect_ran NAME ARG...: the fake tool's record holds one run with these
# arguments after the tool's own path; the record is removed.
expect_ran() {
  local name=$1 record=$work/record
  shift
  if [ ! -f "$record" ]; then
    fail "$name: the tool did not run"
    return
  fi
  local count args
  count=$(head -n 1 "$record")
  args=$(tail -n +2 "$record" | tr '\0' '\n' | tail -n +2)
  if [ "$count" != $(($# + 1)) ] || [ "$args" != "$(printf '%s\n' "$@")" ]; then
    fail "$name: the tool ran with: $(tr '\0' ' ' <"$record")"
  fi
  rm -f "$record"
}
expect_not_ran() {
  [ ! -f "$work/record" ] || fail "$1: the tool ran"
  rm -f "$work/record"
}

# relative_dir FROM TO: the way from one configured folder to another as
# relocation spells it, up to their common folder and down again.
relative_dir() {
  local from=$1 to=$2 up=
  while [ "${to#"$from"}" = "$to" ]; do
    from=${from%/*/}/
    up=../$up
  done
  printf '%s\n' "$up${to#"$from"}"
}

# A -B folder with the plug-in and both tools, one with the plug-in alone;
# an installation moved to $work/inst, each configured folder below it as it
# is below "/", with a link to its vorn-ar elsewhere; a PATH folder with the
# target-prefixed tool only.
b=$work/b-folder
mkdir -p "$b" "$work/path" "$work/plugin-only"
cp "$plugin" "$b/$plugin_name"
ln -s "$fake_tool" "$b/ar"
ln -s "$fake_tool" "$b/nm"
ln -s "$fake_tool" "$work/path/$target-nm"
cp "$plugin" "$work/plugin-only/$plugin_name"
inst=$work/inst
inst_bin=$inst${bindir%/}
versioned=$target/$version/
# The tool folder is reached through the versioned library folder, which
# therefore exists before the climb is made.
mkdir -p "$inst_bin" "$inst$libdir$versioned" "$inst$libexecdir$versioned"
mkdir -p "$inst$libdir$versioned$tooldir_up$target/bin"
cp "$vorn_ar" "$inst_bin/vorn-ar"
ln -s "$fake_tool" "$inst$libdir$versioned$tooldir_up$target/bin/ar"
cp "$plugin" "$inst$libexecdir$versioned$plugin_name"
mkdir -p "$work/elsewhere"
ln -s "$inst_bin/vorn-ar" "$work/elsewhere/vorn-ar"

rec=FAKE_TOOL_RECORD=$work/record
path=PATH=/nonexistent

memcheck ar_runs 0 '' -- "$rec" "$path" -- "$vorn_ar" -B "$b" rcs x.a y.o
expect_ran ar_runs --plugin "$b/$plugin_name" -rcs x.a y.o
memcheck nm_status_passes 3 '' -- "$rec" "$path" FAKE_TOOL_EXIT=3 -- "$vorn_nm" -g "-B$b/" y.o -B second
expect_ran nm_status_passes --plugin "$b/$plugin_name" -g y.o -B second
memcheck nm_along_path 0 '' -- "$rec" "PATH=$work/path" -- "$vorn_nm" -B "$work/plugin-only" -A y.o
expect_ran nm_along_path --plugin "$work/plugin-only/$plugin_name" -A y.o
run_in=$b memcheck working_directory 0 '' -- "$rec" "$path" -- "$vorn_ar" -B '' t x.a
expect_ran working_directory --plugin "./$plugin_name" -t x.a
# Started by its bare name, a front-end finds itself along PATH and follows
# the link there to the moved installation.
moved=$inst_bin/$(relative_dir "$bindir" "$libexecdir")$versioned$plugin_name
memcheck moved_by_bare_name 0 '' -- "$rec" "PATH=/nonexistent:$work/elsewhere" -- vorn-ar t x.a
expect_ran moved_by_bare_name --plugin "$moved" -t x.a
memcheck moved_through_link 0 '' -- "$rec" "$path" -- "$work/elsewhere/vorn-ar" t x.a
expect_ran moved_through_link --plugin "$moved" -t x.a
memcheck exec_prefix 0 '' -- "$rec" "$path" "VORN_EXEC_PREFIX=$inst_bin/" -- "$vorn_ar" @list
expect_ran exec_prefix --plugin "$moved" @list
memcheck killed_tool 1 "terminated with signal 15 \\[" -- "$rec" "$path" FAKE_TOOL_SIGNAL=15 -- "$vorn_nm" -B "$b" x.o
expect_ran killed_tool --plugin "$b/$plugin_name" x.o
memcheck usage 1 '^Usage: vorn-ar \[-B prefix\] ar arguments \.\.\.$' -- "$rec" "$path" -- "$vorn_ar" t -B
expect_not_ran usage
memcheck no_plugin 1 "Cannot find plugin '$plugin_name'" -- "$rec" "$path" -- "$vorn_nm" -B "$work/path" x.o
expect_not_ran no_plugin
memcheck no_tool 1 "Cannot find binary '$target-nm'" -- "$rec" "$path" -- "$vorn_nm" -B "$work/plugin-only" x.o
expect_not_ran no_tool
# A tool that cannot be started is left to the unit tests: valgrind ends a
# child whose execve fails itself, before the child can report the failure.

if [ "$failures" -gt 0 ]; then
  echo "$failures of the checks of $runs runs under memcheck failed"
  exit 1
fi
echo "$runs runs under memcheck: no errors"
