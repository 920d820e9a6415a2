#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# A real cross toolchain: the front-ends, built for riscv64-linux-gnu and
# staged with the fixture plug-in but no tool, find Debian's
# binutils-riscv64-linux-gnu along PATH by their target-prefixed names, and
# archive, index and list freestanding RISC-V objects exactly as those tools
# do when called directly with the plug-in.
#
# Usage: cross_toolchain_test.sh source-dir cmake generator cc c++-compiler
#            werror version plugin-name fixture-plugin
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
source_dir=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 werror=$6 version=$7 plugin_name=$8 fixture=$9
target=riscv64-linux-gnu
require clang "$target-ar" "$target-nm" "$target-ranlib" "$target-objdump"
make_work_dir

# Freestanding objects need no C library for the target.
mkdir "$work/objects"
for unit in add mul name; do
  clang --target="$target" -ffreestanding -c -I "$here/project" -o "$work/objects/$unit.o" "$here/project/$unit.c" \
    || fail "clang cannot compile for $target"
  "$target-objdump" -f "$work/objects/$unit.o" | grep -q 'file format elf64-littleriscv' \
    || fail "$unit.o is not a RISC-V object: $("$target-objdump" -f "$work/objects/$unit.o")"
done

build=$work/build
"$cmake" -S "$source_dir" -B "$build" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVORN_WERROR="$werror" -DVORN_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/opt/vorn-cross -DCMAKE_INSTALL_LIBDIR=lib -DCONFIG_TARGET="$target" -DCONFIG_VERSION="$version" -DCONFIG_PLUGIN_NAME="$plugin_name" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring for $target failed"; }
"$cmake" --build "$build" --parallel >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building failed"; }

stage_installation bin lib/vorn libexec/vorn "$target/bin" "$target" "$version" "$plugin_name" "$fixture" "$build/vorn-ar" "$build/vorn-nm" "$build/vorn-ranlib"
rm -r "$staged_tool_dir"
expect_same_as_tools "$staged_bin" "$target-" "$work"/objects/*.o
