#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# vorn-ar with response files, against the host's ar given the fixture
# plug-in directly: "@file" holding the whole command, "@file" holding the
# objects, nested and quoted response files, and a missing one.  The exit
# status, both outputs, the files left in the folder and the plug-in's loads
# must be those of the plain tool.
#
# Usage: response_file_test.sh cc bindir libdir libexecdir tooldir target
#            version plugin-name fixture-plugin program...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
cc=$1
shift
make_work_dir
stage_installation "$@"
front_end=$staged_bin/vorn-ar

inputs=$work/inputs
mkdir "$inputs"
for unit in add mul name; do
  "$cc" -c -I "$here/project" -o "$inputs/$unit.o" "$here/project/$unit.c"
done
printf 'rcs libwhole.a add.o mul.o name.o\n' >"$inputs/whole"
printf 'add.o mul.o\nname.o\n' >"$inputs/objects"
printf "rcv 'lib nested.a' @objects\n" >"$inputs/nested"

# The plain tool is run by the very paths the front-end hands its tool, so
# that even the program name in its messages is the same.
mkdir "$work/probe"
(cd "$work/probe" && WEFT_FIXTURE_RECORD=$work/probe.txt "$front_end" rcs libprobe.a "$inputs/add.o") \
  || fail "vorn-ar rcs failed"
read -r _ _ _ tool _ plugin _ <"$work/probe.txt" || fail "vorn-ar rcs did not load the plug-in"
loaded_runs "$work/probe.txt" >/dev/null

# The loads of a record, each as the tool's command line without the process
# id, the tool and the plug-in.
loads() {
  [ -f "$1" ] || return 0
  sed "s|^loaded by [0-9]*: $tool --plugin $plugin ||" "$1"
}

# user arguments | the arguments vorn-ar must hand on | whether it succeeds
cases=(
  "@whole|@whole|0"
  "rcs libobjects.a @objects|-rcs libobjects.a @objects|0"
  "@nested|@nested|0"
  "@absent|@absent|1"
)
number=0
for case in "${cases[@]}"; do
  IFS='|' read -r args tool_args status <<<"$case"
  number=$((number + 1))
  dir=$work/case$number
  mkdir "$dir"
  cp -R "$inputs" "$dir/front-end"
  cp -R "$inputs" "$dir/plain"
  # The arguments of a case are words without blanks, split as written.
  fe_status=0
  (cd "$dir/front-end" && WEFT_FIXTURE_RECORD=$dir/front-end.txt "$front_end" $args \
    >"$dir/front-end.out" 2>"$dir/front-end.err") || fe_status=$?
  plain_status=0
  (cd "$dir/plain" && WEFT_FIXTURE_RECORD=$dir/plain.txt "$tool" --plugin "$plugin" $args \
    >"$dir/plain.out" 2>"$dir/plain.err") || plain_status=$?

  what="vorn-ar $args"
  [ "$plain_status" = "$status" ] || fail "$what: the plain tool exited with $plain_status, expected $status"
  [ "$fe_status" = "$plain_status" ] || fail "$what: exit status $fe_status, the plain tool's $plain_status"
  for stream in out err; do
    cmp -s "$dir/front-end.$stream" "$dir/plain.$stream" \
      || fail "$what: standard $stream differs: $(cat "$dir/front-end.$stream") / $(cat "$dir/plain.$stream")"
  done
  diff -r "$dir/front-end" "$dir/plain" >&2 || fail "$what: the folder differs from the plain tool's"
  expected=$(loads "$dir/plain.txt" | sed "s|^$args\$|$tool_args|")
  [ "$(loads "$dir/front-end.txt")" = "$expected" ] \
    || fail "$what: loads of the plug-in differ: $(cat "$dir/front-end.txt" 2>/dev/null) / $expected"
  if [ "$status" = 0 ]; then
    [ -n "$expected" ] || fail "$what: the plug-in was not loaded"
    archive=$(find "$dir/front-end" -name '*.a')
    nm -s --plugin "$staged_plugin" "$archive" | grep -qx 'calc_add in add.o' \
      || fail "$what: the archive lacks the library's index: $archive"
  fi
done
