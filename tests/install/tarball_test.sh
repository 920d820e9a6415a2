#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Packs the build with "cpack -G TGZ" and unpacks the tarball, named after
# the version, the target and the processor the programs are made for
# (this machine's, or VORN_CROSS_PROCESSOR in a cross build), and musl for
# a musl build, into a temporary folder: it holds the licence, the programs
# under their installed names (stripped, without the compiler's .comment),
# the compressed manual pages and the versioned library folder, and nothing
# else but the notes in the versioned library and plug-in folders and the
# folder of links for PATH.  Its members are in sorted order, owned by root, of fixed modes and
# one time, and the gzip stream names no file and no time.  With the
# fixture plug-in and a fake tool laid out beside them in the
# installation's folders, each front-end, by each of its names, runs that
# tool with that plug-in, which it can only have found by relocation; so
# does each link of the PATH folder.  A
# Debian package, which installs in /usr, is refused unless the build was
# configured for /usr.
#
# Usage: tarball_test.sh build-dir cpack prefix target plain-names
#            fake-tool fixture-plugin plugin-name version musl license
#            suite-version cc
#            bin lib libexec tooldir man1   (each relative to the prefix;
#                                            lib and libexec the suite's)
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=$1 cpack=$2 prefix=$3 target=$4 plain_names=$5 fake_tool=$6 fixture_plugin=$7 plugin_name=$8
package_version=$9 musl=${10} license=${11} version=${12} cc=${13}
bin=${14} lib=${15} libexec=${16} tooldir=${17} man1=${18}
for dir in "$bin" "$lib" "$libexec" "$tooldir" "$man1"; do
  case $dir in
    /* | ../* | ..) echo "SKIP: $dir lies outside the prefix $prefix, so a tarball cannot hold it"; exit "$SKIP" ;;
  esac
done
make_work_dir

# cpack installs through the build's install script, which leaves a
# manifest in the build folder; one that was not there before goes again.
manifest=$build/install_manifest.txt
[ -e "$manifest" ] && keep_manifest=1 || keep_manifest=0
"$cpack" -G TGZ --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack -G TGZ failed"; }
[ "$keep_manifest" = 1 ] || rm -f "$manifest"
tarballs=("$work"/packages/*.tar.gz)
[ ${#tarballs[@]} = 1 ] && [ -f "${tarballs[0]}" ] || fail "cpack made no single tarball: $(ls "$work/packages")"
tarball=${tarballs[0]}
name=vorn-$package_version-$target-${VORN_CROSS_PROCESSOR:-$(uname -m)}
[ "$musl" != ON ] || name=$name-musl
[ "$(basename "$tarball")" = "$name.tar.gz" ] || fail "the tarball is $(basename "$tarball"), expected $name.tar.gz"

# The gzip header: no file name (flag 8), and a time of zero.
header=$(od -An -tx1 -N8 "$tarball" | tr -d ' \n')
(( (0x${header:6:2} & 8) == 0 )) && [ "${header:8:8}" = 00000000 ] || fail "the gzip header names a file or a time: $header"
listing=$(tar --numeric-owner --full-time -tvzf "$tarball")
expect_normal_members "the tarball" <<<"$listing"
[ "$(awk '{ print $4, $5 }' <<<"$listing" | sort -u | wc -l)" = 1 ] || fail "the members have different times: $listing"
# Each folder's members in the order of their names' bytes.
unsorted=$(tar -tzf "$tarball" | LC_ALL=C awk '{
    path = $0; sub(/\/$/, "", path); n = split(path, part, "/"); parent = substr(path, 1, length(path) - length(part[n]))
    if (parent in last && last[parent] >= part[n]) print; last[parent] = part[n] }')
[ -z "$unsorted" ] || fail "members out of order: $unsorted"

mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
tops=("$work"/unpacked/*)
[ ${#tops[@]} = 1 ] && [ "${tops[0]}" = "$work/unpacked/$name" ] && [ -d "${tops[0]}" ] \
  || fail "the tarball has no single top folder $name: $(ls "$work/unpacked")"
top=${tops[0]}
cmp -s "$license" "$top/LICENSE" || fail "the tarball's LICENSE is not the licence"

names=()
for program in vorn-ar vorn-nm vorn-ranlib; do
  [ "$plain_names" = ON ] && names+=("$program")
  names+=("$target-$program")
done
mapfile -t expected < <(suite_folder_entries "$lib" "$libexec" "$target" "$version" "$cc")
expected+=(LICENSE)
for name in "${names[@]}"; do
  expected+=("$bin/$name" "$man1/$name.1.gz")
done
expect_tree "$top" "${expected[@]}"
for program in vorn-ar vorn-nm vorn-ranlib; do
  file=$target-$program
  if [ "$plain_names" = ON ]; then
    [ "$(readlink "$top/$bin/$file")" = "$program" ] || fail "$bin/$file is not a link to $program"
    [ "$(readlink "$top/$man1/$file.1.gz")" = "$program.1.gz" ] || fail "$man1/$file.1.gz is not a link to $program.1.gz"
    file=$program
  fi
  [ -f "$top/$bin/$file" ] && [ ! -L "$top/$bin/$file" ] || fail "$bin/$file is not the program itself"
  [ -f "$top/$man1/$file.1.gz" ] && [ ! -L "$top/$man1/$file.1.gz" ] || fail "$man1/$file.1.gz is not the page itself"
  expect_page_names "$top/$man1/$file.1.gz" "$file"
  if readelf -S --wide "$top/$bin/$file" | grep -E ' \.(symtab|comment) '; then
    fail "$bin/$file was packed with its symbol table or the compiler's .comment"
  fi
done

# What the suite installs beside the front-ends: the plug-in and the tools.
plugin=$top/$libexec/$target/$version/$plugin_name
mkdir -p "$top/$tooldir"
cp "$fixture_plugin" "$plugin"
for tool in ar nm ranlib; do
  cp "$fake_tool" "$top/$tooldir/$tool"
done

real_bin=$(readlink -f "$top/$bin")
mkdir "$work/run"
cd "$work/run"
for name in "${names[@]}"; do
  expect_relocated_run "$top/$bin/$name" "$real_bin" "$top/$tooldir/${name##*-}" "$plugin"
done
expect_path_links "$top/" "$lib" "$bin" "$target"
for link in "$top/$lib"/bin/*; do
  link_name=${link##*/}
  expect_relocated_run "$link" "$real_bin" "$top/$tooldir/${link_name##*-}" "$plugin"
done

if [ "$prefix" != /usr/ ]; then
  status=0
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/deb.log" 2>&1 || status=$?
  [ "$status" != 0 ] || fail "cpack -G DEB made a package from a build for $prefix"
  grep -qF "configure a build with -DCMAKE_INSTALL_PREFIX=/usr" "$work/deb.log" \
    || fail "cpack -G DEB did not say why it refused: $(cat "$work/deb.log")"
  [ ! -e "$work/deb/_CPack_Packages/Linux/DEB" ] || fail "cpack -G DEB installed before it refused"
fi
