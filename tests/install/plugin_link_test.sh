#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The host's Debian package made to work once installed, from one configure
# line: built for /usr and the host's own target with LLVM's gold plug-in
# linked in (-DCONFIG_PLUGIN_NAME=LLVMgold.so -DVORN_PLUGIN_LINK=<file>).
# The package holds the link, relative as Debian's policy has it, and
# depends on the package that owns the file as dpkg -S names it.  dpkg
# installs it into a scratch root; in a mount namespace where that root's
# /usr lies over the machine's and binutils' own plug-in folders are empty,
# the installed vorn-nm lists the symbols of an object made with
# clang -flto, gold links a program from the archive the installed vorn-ar
# made, and nm run by its name from the folder of links first in PATH lists
# them too.  A file that no package owns is refused when packaging.
#
# Usage: plugin_link_test.sh source-dir cmake generator c-compiler
#            c++-compiler werror cpack cross-compiling
#        plugin_link_test.sh inside root out   (run by the test itself)
set -euo pipefail
. "$(dirname "$0")/common.sh"

if [ "${1:-}" = inside ]; then
  root=$2 out=$3
  mount -t overlay vorn-test -o "lowerdir=$root/usr:/usr" /usr
  for dir in /usr/lib/bfd-plugins /usr/lib/*/bfd-plugins; do
    [ ! -d "$dir" ] || mount -t tmpfs vorn-no-plugins "$dir"
  done
  cd "$out"
  export PATH=/usr/bin:/bin
  unset VORN_EXEC_PREFIX VORN_TRACE
  /usr/bin/vorn-nm answer.o >nm.out 2>&1 || echo "vorn-nm: status $?" >>nm.out
  { /usr/bin/vorn-ar rcs libanswer.a answer.o && clang -flto -fuse-ld=gold -o answer main.o libanswer.a \
      && ./answer; } >link.out 2>&1 || echo "link: status $?" >>link.out
  PATH=$(cat links):$PATH nm answer.o >links-nm.out 2>&1 || echo "nm: status $?" >>links-nm.out
  exit 0
fi

source_dir=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 werror=$6 cpack=$7 cross=$8
if [ "$cross" = TRUE ] || [ "$cross" = ON ]; then
  echo "SKIP: a cross build's package is for another machine than this one's LLVM plug-in"
  exit "$SKIP"
fi
require_tool dpkg dpkg-deb dpkg-shlibdeps ld.gold
require_gold_plugin
owner=$(dpkg -S "$gold_plugin" 2>/dev/null | sed -n 's/^\([^:,]*\)[:,].*/\1/p' | head -n 1) || owner=
[ -n "$owner" ] || { echo "SKIP: no Debian package owns $gold_plugin"; exit "$SKIP"; }
make_work_dir
require_overlay_namespace

host=$("$cc" -dumpmachine)
build=$work/build
nested_build "$build" build -DCMAKE_INSTALL_PREFIX=/usr -DCONFIG_TARGET="$host" -DCONFIG_PLUGIN_NAME=LLVMgold.so \
  -DVORN_PLUGIN_LINK="$(clang -print-file-name=LLVMgold.so)"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
package=$(echo "$work"/packages/vorn_*.deb)
[ -f "$package" ] || fail "cpack made no package vorn_*.deb: $(ls "$work/packages")"
config() { sed -n "s/^constexpr char $1\[\] = \"\(.*\)\";\$/\1/p" "$build/generated/vorn_config.h"; }
plugin_dir=$(config CONFIG_LIBEXECDIR)$host/$(config CONFIG_VERSION)

depends=$(dpkg-deb -f "$package" Depends)
[[ ", $depends," == *", $owner,"* ]] || fail "Depends does not name $owner, which owns $gold_plugin: $depends"
dpkg-deb --extract "$package" "$work/contents"
link=$work/contents$plugin_dir/LLVMgold.so
[ -L "$link" ] || fail "the package has no link $plugin_dir/LLVMgold.so"
[[ $(readlink "$link") != /* ]] || fail "the package links the plug-in by an absolute path: $(readlink "$link")"
[ "$(realpath -m "$plugin_dir/$(readlink "$link")")" = "$gold_plugin" ] \
  || fail "$plugin_dir/LLVMgold.so leads to $(readlink "$link"), not to $gold_plugin"
dpkg-deb -f "$package" Description | grep -qF " $plugin_dir/LLVMgold.so," \
  || fail "the description does not name the plug-in folder: $(dpkg-deb -f "$package" Description)"

root=$work/root
admin=$work/admin
mkdir -p "$root" "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
# The scratch root has neither the C library's nor LLVM's package.
dpkg --root="$root" --admindir="$admin" --log=/dev/null --force-not-root --force-script-chrootless \
  --force-depends --install "$package" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg could not install it"; }

out=$work/out
mkdir "$out"
printf 'int answer(void) { return 42; }\n' >"$out/answer.c"
printf 'int answer(void);\nint main(void) { return answer() != 42; }\n' >"$out/main.c"
(cd "$out" && clang -flto -c answer.c main.c) || fail "clang -flto failed"
echo "$(config CONFIG_LIBDIR)bin" >"$out/links"
private_mount_namespace bash "$0" inside "$root" "$out" || fail "the run inside the mount namespace failed"
for run in nm links-nm; do
  grep -Eqx '[0-9a-f]+ T answer' "$out/$run.out" || fail "$run did not list answer: $(cat "$out/$run.out")"
done
[ ! -s "$out/link.out" ] || fail "linking from vorn-ar's archive failed: $(cat "$out/link.out")"

# A plug-in that no package owns: the package could not depend on it.
"$cmake" -S "$source_dir" -B "$build" -DVORN_PLUGIN_LINK="$out/answer.o" >"$work/reconfigure.log" 2>&1 \
  || { cat "$work/reconfigure.log"; fail "configuring with a plug-in of no package failed"; }
status=0
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/unowned" >"$work/unowned.log" 2>&1 || status=$?
# CMake wraps the message's lines.
[ "$status" != 0 ] && tr -s ' \n' '  ' <"$work/unowned.log" | grep -qF "which no installed Debian package owns" \
  || fail "cpack made a package that links a file of no package (status $status): $(cat "$work/unowned.log")"
