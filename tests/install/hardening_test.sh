#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the build into a DESTDIR and reads every installed program with
# the target's readelf and objdump for what the build promises:
#
#   linkage            dynamic: a program interpreter is named; static: none;
#   pie=1              position-independent: ELF type DYN, not EXEC (a
#                      static one relocates itself: static-pie);
#   relro=1            a GNU_RELRO segment;
#   noexecstack=1      a GNU_STACK segment, not executable;
#   build-id=1         a build-id note;
#   stack-protector=1  a function of vorn's own calls __stack_chk_fail;
#   fortify=1          a function of vorn's own calls one of the C library's
#                      checked functions (__*_chk).
#
# A property promised as 0 is not checked.  vorn's own functions are its C++
# ones, by their mangled names (_Z...): the C library is C, and a static
# program's copy of it calls both kinds of check by itself.  They are read
# from the symbol table, which cmake --install keeps; a program without one
# cannot show them, and the test then skips once the other checks passed.
#
# Usage: hardening_test.sh build-dir cmake bindir readelf objdump linkage
#            property=0|1...
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=$1 cmake=$2 bindir=$3 readelf=$4 objdump=$5 linkage=$6
shift 6
declare -A promised
for promise in "$@"; do
  promised[${promise%%=*}]=${promise#*=}
done
for property in pie relro noexecstack build-id stack-protector fortify; do
  [[ ${promised[$property]:-} =~ ^[01]$ ]] || fail "no promise of 0 or 1 for $property given"
done
case $linkage in
  dynamic) want_interpreter=1 ;;
  static) want_interpreter=0 ;;
  *) fail "unknown linkage: $linkage" ;;
esac
require_tool "$readelf" "$objdump"
export LC_ALL=C

make_work_dir
stage=$work/stage
# cmake --install leaves a manifest in the build folder; one that was not
# there before is the test's own and goes again.
manifest=$build/install_manifest.txt
[ -e "$manifest" ] && keep_manifest=1 || keep_manifest=0
DESTDIR=$stage "$cmake" --install "$build" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
[ "$keep_manifest" = 1 ] || rm -f "$manifest"

mapfile -t programs < <(find "$stage$bindir" -maxdepth 1 -type f | sort)
[ ${#programs[@]} -gt 0 ] || fail "no program installed in $bindir"

unprovable=()
for program in "${programs[@]}"; do
  name=$(basename "$program")
  segments=$("$readelf" -lW "$program")
  interpreter=0
  grep -q '^ *INTERP ' <<<"$segments" && interpreter=1
  [ "$interpreter" = "$want_interpreter" ] \
    || fail "$name: a program interpreter is $([ "$interpreter" = 1 ] || echo "not ")named, in a $linkage program"
  shown=("$linkage")

  if [ "${promised[pie]}" = 1 ]; then
    type=$("$readelf" -hW "$program" | awk '$1 == "Type:" { print $2 }')
    [ "$type" = DYN ] || fail "$name is of ELF type $type, not DYN: not position-independent"
    shown+=(PIE)
  fi
  if [ "${promised[relro]}" = 1 ]; then
    grep -q '^ *GNU_RELRO ' <<<"$segments" || fail "$name has no GNU_RELRO segment"
    shown+=(RELRO)
  fi
  if [ "${promised[noexecstack]}" = 1 ]; then
    stack=$(awk '$1 == "GNU_STACK" { print $7 }' <<<"$segments")
    [ -n "$stack" ] || fail "$name has no GNU_STACK segment, and so an executable stack"
    [ "$stack" = RW ] || fail "$name's stack is $stack, not RW"
    shown+=("stack RW")
  fi
  if [ "${promised[build-id]}" = 1 ]; then
    "$readelf" -nW "$program" | grep -q 'NT_GNU_BUILD_ID' || fail "$name has no build-id note"
    shown+=(build-id)
  fi

  if [ "${promised[stack-protector]}" = 1 ] || [ "${promised[fortify]}" = 1 ]; then
    if ! "$readelf" -SW "$program" | grep -q ' \.symtab '; then
      unprovable+=("$name")
      continue
    fi
    # The checks that vorn's own functions call, one name a line.  The
    # position-independent code of i386 reaches __stack_chk_fail through
    # a local stub, __stack_chk_fail_local, that needs no GOT register.
    checks=$("$objdump" -d --no-show-raw-insn "$program" | awk '
      /^[0-9a-f]+ <[^>]*>:$/ { ours = ($2 ~ /^<_Z/); next }
      ours && match($0, /<__[A-Za-z0-9_]+_chk(_fail(_local)?)?(@plt)?>/) {
        called = substr($0, RSTART + 1, RLENGTH - 2)
        sub(/@plt$/, "", called)
        sub(/^__stack_chk_fail_local$/, "__stack_chk_fail", called)
        print called
      }' | sort -u)
    if [ "${promised[stack-protector]}" = 1 ]; then
      grep -qx '__stack_chk_fail' <<<"$checks" || fail "no function of vorn's in $name calls __stack_chk_fail"
      shown+=("stack protector")
    fi
    if [ "${promised[fortify]}" = 1 ]; then
      checked=$(grep -vx '__stack_chk_fail' <<<"$checks" | tr '\n' ' ' || true)
      [ -n "$checked" ] || fail "no function of vorn's in $name calls a checked function (__*_chk)"
      shown+=("FORTIFY (${checked% })")
    fi
  fi
  printf '%s: %s\n' "$name" "$(IFS=,; echo "${shown[*]}" | sed 's/,/, /g')"
done

if [ ${#unprovable[@]} -gt 0 ]; then
  echo "no symbol table in ${unprovable[*]}: its stack protector and checked calls cannot be shown"
  exit $SKIP
fi
