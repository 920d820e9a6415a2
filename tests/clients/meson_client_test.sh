#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the small client project with Meson and Ninja, the staged
# front-ends given as the archiver and symbol lister, either in a native
# file or in the environment: the static library is archived through
# vorn-ar, Meson lists the shared library's symbols through vorn-nm, both
# programs run, and every front-end run loaded the plug-in.
#
# Usage: meson_client_test.sh native-file|environment cc bindir libdir
#            libexecdir tooldir target version plugin-name fixture-plugin
#            program...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
way=$1 cc=$2
shift 2
require meson ninja
make_work_dir
unset CC AR NM
stage_installation "$@"

build=$work/build
setup=(meson setup "$build" "$here/project")
case $way in
  native-file)
    printf "[binaries]\nc = '%s'\nar = '%s'\nnm = '%s'\n" "$cc" "$staged_bin/vorn-ar" "$staged_bin/vorn-nm" \
      >"$work/native.ini"
    setup+=(--native-file "$work/native.ini") ;;
  environment)
    setup=(env CC="$cc" AR="$staged_bin/vorn-ar" "${setup[@]}") ;;
  *) fail "unknown way of naming the tools: $way" ;;
esac
"${setup[@]}" >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "meson could not configure the client"; }

# Meson's symbol extractor, which ninja runs as a command of Meson's own,
# takes nm from the environment of the build whatever the native file says.
WEFT_FIXTURE_RECORD=$work/loads.txt NM="$staged_bin/vorn-nm" ninja -C "$build" -v >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; fail "the client's build failed"; }

# The archiver runs are in ninja's log; the symbol lister's runs are not,
# only the extractor's, one for each shared library.
ran=$(front_end_runs "$work/build.log")
loaded=$(loaded_runs "$work/loads.txt")
[ -n "$ran" ] || fail "the build ran no front-end ($work/build.log)"
if [ "$ran" != "$(grep -v '^nm ' <<<"$loaded")" ]; then
  diff <(printf '%s\n' "$ran") <(grep -v '^nm ' <<<"$loaded") >&2 || true
  fail "the archiver runs of the build (<) and the ones that loaded the plug-in (>) differ"
fi
expect_tools_ran "$ran" ar
libraries=$(sed -n 's/.* --internal symbolextractor [^ ]* \([^ ]*\) .*/\1/p' "$work/build.log" | LC_ALL=C sort)
[ "$libraries" = libcalcshared.so ] || fail "meson listed the symbols of [$libraries], expected libcalcshared.so"
listed=$(grep '^nm ' <<<"$loaded" | awk '{ print $NF }' | LC_ALL=C sort)
[ "$listed" = "$libraries" ] || fail "vorn-nm loaded the plug-in for [$listed], expected [$libraries]: $loaded"

for program in calc_demo calc_shared_demo; do
  [ -x "$build/$program" ] || fail "the build made no program $program"
  output=$("$build/$program") || fail "$program exited with status $?"
  [ "$output" = "calc: 2+3=5 2*3=6" ] || fail "$program printed: $output"
done
symbols=$build/libcalcshared.so.p/libcalcshared.so.symbols
index=$(nm -s --plugin "$staged_plugin" "$build/libcalc.a") || fail "nm cannot read libcalc.a"
for symbol in add mul name; do
  # An extractor that got no list from nm writes an empty file.
  grep -qx "calc_$symbol T" "$symbols" || fail "calc_$symbol missing from $symbols: $(cat "$symbols")"
  grep -q "^calc_$symbol in .*$symbol\.c\.o\$" <<<"$index" || fail "the index of libcalc.a lacks calc_$symbol: $index"
done
