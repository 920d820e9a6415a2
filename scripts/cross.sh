#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Cross-builds the suite for another machine and runs it.
# Usage: scripts/cross.sh TRIPLE BUILD-DIR [ctest-options...]
#
# TRIPLE names a toolchain file of cmake/toolchains (riscv64-linux-gnu,
# aarch64-linux-gnu, s390x-linux-gnu, arm-linux-gnueabihf, i686-linux-gnu).
# A target the build machine cannot run natively runs under qemu-user: the
# tests exec the target's programs directly, so the kernel must hand them to
# the emulator (binfmt_misc), and the emulator finds the target's loader and
# libraries through Debian qemu's built-in prefix, /etc/qemu-binfmt/<machine>.
#
# The entry is qemu-user's own with the flags PF in place of its OP: with O
# the kernel opens the program for the emulator on the program's lowest free
# descriptor, where a program started with 0, 1 or 2 closed then finds a
# file it never opened, and the tests of such starts could only skip.  F
# opens the emulator once, when the entry is made.  An entry of that name
# that is already there and would open the program is taken out for the run
# and put back as it was.  Whatever of that this script set up (the mount,
# the entry, the link) it takes down again when it ends, also when it fails;
# what was there before it is left or put back.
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

# The registration line that makes the entry at path again, as the kernel
# shows it: enabled or disabled, then "interpreter", "flags:", and "offset",
# "magic" and "mask" in hexadecimal, or "extension".
binfmt_line() {
  local name=${1##*/} key value type=M offset=0 magic= mask= interpreter= flags=
  while read -r key value; do
    case $key in
      interpreter) interpreter=$value ;;
      flags:) flags=$value ;;
      offset) offset=$value ;;
      magic) magic=$(printf '%s' "$value" | sed 's/../\\x&/g') ;;
      mask) mask=$(printf '%s' "$value" | sed 's/../\\x&/g') ;;
      extension) type=E magic=${value#.} ;;
    esac
  done <"$1"
  [ "$type" = M ] || offset=
  printf ':%s:%s:%s:%s:%s:%s:%s\n' "$name" "$type" "$offset" "$magic" "$mask" "$interpreter" "$flags"
}

case $machine in
  i?86 | x86_64) ;;
  *)
    binfmt=/proc/sys/fs/binfmt_misc
    conf=/usr/lib/binfmt.d/qemu-$machine.conf
    [ -f "$conf" ] || { echo "cross.sh: qemu-user has no binfmt entry for $machine ($conf)" >&2; exit 2; }
    if [ ! -e "$binfmt/register" ]; then
      mount -t binfmt_misc binfmt_misc "$binfmt"
      undo+=("umount $binfmt")
    fi
    entry=$binfmt/qemu-$machine
    register=yes
    if [ -e "$entry" ]; then
      if head -n 1 "$entry" | grep -qx enabled && ! grep -q '^flags: .*[OC]' "$entry"; then
        register=no
      else
        host=$(binfmt_line "$entry")
        state=$(head -n 1 "$entry")
        echo -1 >"$entry"
        undo+=("printf '%s\\n' '$host' >$binfmt/register && { [ $state = enabled ] || echo 0 >$entry; }")
      fi
    fi
    if [ $register = yes ]; then
      line=$(grep -v '^#' "$conf")
      printf '%s\n' "${line%:*}:PF" >"$binfmt/register"
      undo+=("echo -1 >$entry")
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

vorn_configure "$build" "$triple"
cmake --build "$build" --parallel
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "$@"
