#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Cross-builds the suite for another machine and runs it.
# Usage: scripts/cross.sh TRIPLE BUILD-DIR [ctest-options...]
#
# TRIPLE names a toolchain file of cmake/toolchains (riscv64-linux-gnu,
# aarch64-linux-gnu, i686-linux-gnu).  A target the build machine cannot
# run natively runs under qemu-user: the tests exec the target's programs
# directly, so the kernel must hand them to the emulator (binfmt_misc), and
# the emulator finds the target's loader and libraries through Debian
# qemu's built-in prefix, /etc/qemu-binfmt/<machine>.  Whatever of that
# this script set up (the mount, the entry, the link) it takes down again
# when it ends, also when it fails; what was there before it is left.
set -euo pipefail
. "$(dirname "$0")/common.sh"
triple=$1
build=$2
shift 2
toolchain=$root/cmake/toolchains/$triple.cmake
[ -f "$toolchain" ] || { echo "cross.sh: no toolchain file $toolchain" >&2; exit 2; }
machine=${triple%%-*}

undo=()
cleanup() {
  local i
  for ((i = ${#undo[@]} - 1; i >= 0; i--)); do
    eval "${undo[i]}" || echo "cross.sh: could not undo: ${undo[i]}" >&2
  done
}
trap cleanup EXIT

case $machine in
  i?86 | x86_64) ;;
  *)
    binfmt=/proc/sys/fs/binfmt_misc
    entry=/usr/lib/binfmt.d/qemu-$machine.conf
    [ -f "$entry" ] || { echo "cross.sh: qemu-user has no binfmt entry for $machine ($entry)" >&2; exit 2; }
    if [ ! -e "$binfmt/register" ]; then
      mount -t binfmt_misc binfmt_misc "$binfmt"
      undo+=("umount $binfmt")
    fi
    if [ ! -e "$binfmt/qemu-$machine" ]; then
      cat "$entry" >"$binfmt/register"
      undo+=("echo -1 >$binfmt/qemu-$machine")
    fi
    if [ ! -e "/etc/qemu-binfmt/$machine" ]; then
      if [ ! -d /etc/qemu-binfmt ]; then
        mkdir /etc/qemu-binfmt
        undo+=("rmdir /etc/qemu-binfmt")
      fi
      ln -s "/usr/$triple" "/etc/qemu-binfmt/$machine"
      undo+=("rm /etc/qemu-binfmt/$machine")
    fi
    ;;
esac

vorn_configure "$build" -DVORN_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain"
cmake --build "$build" --parallel
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "$@"
