#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs scripts/host-setup.sh as the README shows it: the front-ends, built
# for this machine's own target and installed into a prefix with the
# fixture plug-in and no tool at all, find Debian's target-prefixed binutils
# along PATH and archive, index and list exactly as those tools do when
# called directly with the plug-in.
#
# Usage: host_setup_test.sh source-dir cc c++-compiler werror fixture-plugin
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
source_dir=$1 cc=$2 cxx=$3 werror=$4 fixture=$5
require "$cc" cmake
target=$("$cc" -dumpmachine)
require "$target-ar" "$target-nm" "$target-ranlib"
make_work_dir

prefix=$work/prefix
build=$work/build
bash "$source_dir/scripts/host-setup.sh" "$prefix" "$fixture" "$build" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVORN_WERROR="$werror" \
  >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "host-setup.sh failed"; }

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cache CONFIG_TARGET)" = "$target" ] || fail "configured for $(cache CONFIG_TARGET), not $target"
# The installation lies in the folders the nested build was configured
# with, all of them below the prefix.
versioned=$target/$(cache CONFIG_VERSION)
bindir=$(realpath -ms "$(cache CONFIG_BINDIR)")
tooldir=$(realpath -ms "$(cache CONFIG_LIBDIR)$versioned/$(cache CONFIG_TOOLDIR_UP)$target/bin")
staged_plugin=$(realpath -ms "$(cache CONFIG_LIBEXECDIR)$versioned/$(cache CONFIG_PLUGIN_NAME)")
for path in "$bindir" "$tooldir" "$staged_plugin"; do
  case $path in
    "$prefix"/*) ;;
    *) fail "$path does not lie below the prefix $prefix" ;;
  esac
done
[ -f "$staged_plugin" ] || fail "the plug-in is not in $staged_plugin: $(cd "$prefix" && find . | sort)"
[ "$(readlink "$staged_plugin")" = "$(realpath "$fixture")" ] \
  || fail "$staged_plugin is not a link to the given plug-in $(realpath "$fixture")"
for name in ar nm ranlib; do
  [ -x "$bindir/vorn-$name" ] || fail "vorn-$name is not installed in $bindir"
done
# The installation holds no tool: not in the target's tool folder, not
# beside the plug-in and its folder's note.
[ ! -e "$tooldir" ] || fail "the installation has a tool folder: $(ls -R "$tooldir")"
[ "$(LC_ALL=C ls "$(dirname "$staged_plugin")")" = "$(printf '%s\n' ABOUT "$(basename "$staged_plugin")" | LC_ALL=C sort)" ] \
  || fail "the plug-in's folder holds more: $(ls "$(dirname "$staged_plugin")")"

mkdir "$work/objects"
for unit in add mul name; do
  "$cc" -c -I "$here/project" -o "$work/objects/$unit.o" "$here/project/$unit.c"
done
expect_same_as_tools "$bindir" "$target-" "$work"/objects/*.o
