#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the build into a DESTDIR, under a umask that would leave folders
# writable by the group, and checks the tree it made: the programs in the
# configured bin folder, their compressed manual pages in man1, each also
# under its target-prefixed name (a link to the plain one, or the file
# itself, whose page names it, when the plain names are not installed), the
# versioned library folder the front-ends climb through and the plug-in
# folder, each with its note, the folder of links for PATH, every folder
# 0755, and nothing else.  The install manifest lists every file and link made,
# so that removing what it lists leaves the versioned folders alone.
# Then runs the installed vorn-ranlib: with the host's ranlib it loads the
# plug-in and indexes an archive; without any tool it says which one it
# could not find.
#
# Usage: install_tree_test.sh build-dir cmake bindir man1dir libdir
#            libexecdir version target plugin-name fixture-plugin cc
#            plain-names program...
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=$1 cmake=$2 bindir=$3 man1dir=$4 suite_libdir=$5 libexecdir=$6 version=$7 target=$8 plugin_name=$9
fixture_plugin=${10} cc=${11} plain_names=${12}
shift 12
libdir=$suite_libdir$target/$version
programs=("$@")
make_work_dir
stage=$work/stage

# cmake --install leaves a manifest in the build folder; one that was not
# there before is the test's own and goes again.
manifest=$build/install_manifest.txt
[ -e "$manifest" ] && keep_manifest=1 || keep_manifest=0
( umask 002 && DESTDIR=$stage "$cmake" --install "$build" >"$work/install.log" ) \
  || { cat "$work/install.log"; fail "cmake --install failed"; }
listed=$(sed 's|^|'"$stage"'|' "$manifest" | LC_ALL=C sort)
[ "$keep_manifest" = 1 ] || rm -f "$manifest"

mapfile -t expected < <(suite_folder_entries "$suite_libdir" "$libexecdir" "$target" "$version" "$cc")
for program in "${programs[@]}"; do
  name=$(basename "$program")
  [ "$plain_names" = OFF ] || expected+=("$bindir$name" "$man1dir/$name.1.gz")
  expected+=("$bindir$target-$name" "$man1dir/$target-$name.1.gz")
done
expect_tree "$stage" "${expected[@]}"
folders=$(find "$stage" -mindepth 1 -type d ! -perm 0755)
[ -z "$folders" ] || fail "folders installed without mode 0755: $folders"
made=$(find "$stage" ! -type d | LC_ALL=C sort)
[ "$listed" = "$made" ] || fail "the install manifest lists [$listed], but the installation made [$made]"

for program in "${programs[@]}"; do
  name=$(basename "$program")
  file=$target-$name
  if [ "$plain_names" != OFF ]; then
    [ "$(readlink "$stage$bindir$file")" = "$name" ] || fail "$bindir$file is not a link to $name"
    [ "$(readlink "$stage$man1dir/$file.1.gz")" = "$name.1.gz" ] || fail "$man1dir/$file.1.gz is not a link to $name.1.gz"
    file=$name
  fi
  installed=$stage$bindir$file
  [ -x "$installed" ] && [ ! -L "$installed" ] || fail "$installed is not an executable file"
  cmp -s "$program" "$installed" || fail "$installed differs from the built $program"
  page=$stage$man1dir/$file.1.gz
  [ ! -L "$page" ] || fail "$man1dir/$file.1.gz is a link"
  gzip -dc "$page" | cmp -s "$build/man/$file.1" - || fail "$file.1.gz holds another page than the configured $file.1"
  expect_page_names "$page" "$file"
done
[ -d "$stage$libdir" ] || fail "$libdir is not a folder"
expect_path_links "$stage" "$suite_libdir" "$bindir" "$target"
grep -qF "$libexecdir$target/$version/$plugin_name" "$stage$libexecdir$target/$version/ABOUT" \
  || fail "the plug-in folder's note does not name $libexecdir$target/$version/$plugin_name"

# The installed vorn-ranlib with the host's ranlib and the fixture plug-in:
# the plug-in is loaded by the ranlib run, and the index it writes holds the
# archive's symbol.
ranlib_program=$stage${bindir}vorn-ranlib
[ "$plain_names" != OFF ] || ranlib_program=$stage$bindir$target-vorn-ranlib
suite=$work/suite
mkdir -p "$suite" "$work/objects"
cp "$fixture_plugin" "$suite/$plugin_name"
ln -s "$(command -v ranlib)" "$suite/ranlib"
cd "$work/objects"
printf 'int vorn_install_probe(void) { return 7; }\n' > probe.c
"$cc" -c probe.c
ar --plugin "$suite/$plugin_name" rcS libprobe.a probe.o
if nm -s --plugin "$suite/$plugin_name" libprobe.a | grep -q '^Archive index:'; then
  fail "the archive has an index before ranlib ran"
fi
export WEFT_FIXTURE_RECORD=$work/plugin-loads.txt
"$ranlib_program" -B "$suite" libprobe.a || fail "vorn-ranlib exited with status $?"
loads=$(cat "$WEFT_FIXTURE_RECORD" 2>/dev/null) || fail "no tool loaded the plug-in"
[[ $loads == *": $suite/ranlib --plugin $suite/$plugin_name libprobe.a" ]] \
  || fail "the plug-in was not loaded by the expected ranlib run: $loads"
[ "$(printf '%s\n' "$loads" | wc -l)" = 1 ] || fail "the plug-in was loaded more than once: $loads"
index=$(nm -s --plugin "$suite/$plugin_name" libprobe.a)
grep -qx 'vorn_install_probe in probe.o' <<<"$index" || fail "the index lacks the archive's symbol: $index"

# The plug-in but no tool anywhere: the target-prefixed name is reported.
rm "$suite/ranlib"
status=0
PATH=$work/empty "$ranlib_program" -B "$suite" libprobe.a 2>"$work/stderr" || status=$?
[ "$status" = 1 ] || fail "missing tool: exit status $status, expected 1"
printf '%s: Cannot find binary '\''%s-ranlib'\''\n' "$ranlib_program" "$target" | cmp -s - "$work/stderr" \
  || fail "missing tool: unexpected message: $(cat "$work/stderr")"

# A trailing -B gets the usage line every front-end shares.
status=0
"$ranlib_program" libprobe.a -B 2>"$work/stderr" || status=$?
[ "$status" = 1 ] || fail "trailing -B: exit status $status, expected 1"
printf 'Usage: vorn-ar [-B prefix] ar arguments ...\n' | cmp -s - "$work/stderr" \
  || fail "trailing -B: unexpected message: $(cat "$work/stderr")"
