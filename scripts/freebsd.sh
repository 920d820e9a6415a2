#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Compiles the library, the front-ends and the tests for FreeBSD 14.0 with
# clang, against FreeBSD's installed headers: compile-only, since nothing
# here can link for FreeBSD or run what it makes.  A change that no longer
# compiles there fails.
# Usage: scripts/freebsd.sh MACHINE BUILD-DIR [cmake-options...]
#
# MACHINE is riscv64 or x86_64 (the toolchain files
# cmake/toolchains/<machine>-unknown-freebsd14.0.cmake).  The headers come
# from the shared sysroots folder beside the source tree, or from
# VORN_FREEBSD_HEADERS; its make-sysroot lays them out as a sysroot in the
# build folder.  Every object file of the build is compiled, GoogleTest's and
# the tests' too, where the build machine's copy of libc++'s headers stands
# in for FreeBSD's (the toolchain file finds it), and nothing is linked.
set -euo pipefail
. "$(dirname "$0")/common.sh"
machine=$1
build=$2
shift 2
triple=$machine-unknown-freebsd14.0
toolchain=$root/cmake/toolchains/$triple.cmake
[ -f "$toolchain" ] || { echo "freebsd.sh: no toolchain file $toolchain" >&2; exit 2; }
headers=${VORN_FREEBSD_HEADERS:-$root/../shared/sysroots/freebsd14}
command -v ninja >/dev/null 2>&1 || { echo "freebsd.sh: needs ninja" >&2; exit 2; }
[ -x "$headers/make-sysroot" ] || { echo "freebsd.sh: no FreeBSD headers at $headers (set VORN_FREEBSD_HEADERS)" >&2; exit 2; }

mkdir -p "$build"
sysroot=$(cd "$build" && pwd)/sysroot
rm -rf "$sysroot"
"$headers/make-sysroot" "$machine" "$sysroot"
vorn_configure "$build" "$triple" -DCMAKE_SYSROOT="$sysroot" "$@"
cmake -DBUILD="$build" -DOUT="$build/compile-only.ninja" -P "$root/scripts/compile_only.cmake"
ninja -f compile-only.ninja -C "$build"
