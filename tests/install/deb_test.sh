#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the programs for /usr and packs them with "cpack -G DEB", for the
# configured target and for a second one: the host's own target when the
# configured one is a cross target, a cross target otherwise.  A cross
# target's package is vorn-<target> and holds the target-prefixed names
# alone, as files whose pages name them; the host's is vorn and holds the
# plain names with prefixed links.  Each package's file is
# <package>_<version>_<architecture>.deb; its fields name its version, the
# architecture its programs are made for (the compiler's machine's, as
# dpkg-architecture names it, even where DEB_HOST_ARCH names another, as it
# does for the second target), the C library it depends on (see
# expect_depends) and the size its files take; its members are owned by
# root with fixed modes; it ships the licence in the machine-readable
# format, a changelog of its version and its lintian overrides.
#
# dpkg installs both into one scratch root of its own (the machine's own
# package database is never touched), the second beside the first: the
# programs, links and pages land below /usr, and the pages name the /usr
# folders.  Then, in a mount namespace where the scratch root's /usr lies
# over the machine's, every installed front-end of both finds its target's
# plug-in and fake tool laid into the configured folders, with no
# relocation.  Last, dpkg removes the first package: its files go, and the
# second is left whole and still works.  In a native build, a third build,
# by a compiler for another machine, gives a package of that machine's
# architecture; a cross build's own packages show that.
#
# Usage: deb_test.sh source-dir cmake generator c-compiler c++-compiler
#            werror cpack target version plugin-name fake-tool
#            fixture-plugin package-version
#        deb_test.sh inside root out program...   (run by the test itself)
set -euo pipefail
. "$(dirname "$0")/common.sh"

# Inside the namespace: the scratch root's /usr over the machine's, so that
# the installed programs and the C library are both where they belong.
if [ "${1:-}" = inside ]; then
  root=$2 out=$3
  shift 3
  mount -t overlay vorn-test -o "lowerdir=$root/usr:/usr" /usr
  cd "$out"
  export PATH=/usr/bin:/bin
  unset VORN_EXEC_PREFIX
  for name in "$@"; do
    status=0
    FAKE_TOOL_RECORD=$out/$name.record "/usr/bin/$name" rcs libx.a x.o 2>"$out/$name.stderr" || status=$?
    echo "$status" >"$out/$name.status"
  done
  exit 0
fi

source_dir=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 werror=$6 cpack=$7 target=$8 version=$9
plugin_name=${10} fake_tool=${11} fixture_plugin=${12} package_version=${13}
require_tool dpkg dpkg-deb dpkg-query dpkg-shlibdeps dpkg-parsechangelog dpkg-architecture
make_work_dir
require_overlay_namespace

host=$("$cc" -dumpmachine)
second=$host
[ "$target" != "$host" ] || second=aarch64-none-elf
targets=("$target" "$second")
# The Debian architecture of the programs: that of the compiler's machine
# (-f: whatever DEB_HOST_ARCH says), in a native build this machine's.
build_architecture=$(dpkg --print-architecture)
architecture=$(dpkg-architecture -f -t"$host" -qDEB_HOST_ARCH 2>/dev/null) \
  || fail "dpkg-architecture knows no Debian architecture for $host"
[ -n "${VORN_CROSS_PROCESSOR:-}" ] || [ "$architecture" = "$build_architecture" ] \
  || fail "a native build's programs are for $architecture, not this machine's $build_architecture"
# A package build exports the architecture it builds for: the second
# target's package is made under the word of another one, and must still
# carry the compiler's.
foreign_host=s390x
[ "$architecture" != s390x ] || foreign_host=ppc64el
foreign_env=(DEB_HOST_ARCH="$foreign_host" DEB_HOST_GNU_TYPE="$(dpkg-architecture -f -a"$foreign_host" -qDEB_HOST_GNU_TYPE 2>/dev/null)")

# package_of target [host]: the package's name, as a cross toolchain's
# spells the target.
package_of() {
  if [ "$1" = "${2:-$host}" ]; then echo vorn; else echo "vorn-$1" | tr 'A-Z_' 'a-z-'; fi
}

declare -A deb
for t in "${targets[@]}"; do
  environment=()
  [ "$t" != "$second" ] || environment=("${foreign_env[@]}")
  ( [ ${#environment[@]} = 0 ] || export "${environment[@]}"
    nested_build "$work/build-$t" "$t" -DCMAKE_INSTALL_PREFIX=/usr -DCONFIG_TARGET="$t" -DCONFIG_VERSION="$version" \
      -DCONFIG_PLUGIN_NAME="$plugin_name"
    "$cpack" -G DEB --config "$work/build-$t/CPackConfig.cmake" -B "$work/packages-$t" >"$work/cpack-$t.log" 2>&1 \
      || { cat "$work/cpack-$t.log"; fail "cpack -G DEB for $t (${environment[*]}) failed"; } )
  packages=("$work/packages-$t"/*.deb)
  [ ${#packages[@]} = 1 ] && [ -f "${packages[0]}" ] || fail "cpack made no single package for $t: $(ls "$work/packages-$t")"
  deb[$t]=${packages[0]}
  name=$(package_of "$t")_${package_version}_$architecture.deb
  [ "$(basename "${deb[$t]}")" = "$name" ] || fail "the package for $t is $(basename "${deb[$t]}"), expected $name"
done

# expect_depends package architecture contents: the package's Depends, its
# files unpacked in the folder contents.  A package for this machine names
# libc6, as dpkg-shlibdeps found it.  One for another architecture has what
# dpkg-shlibdeps finds for its programs where that architecture's C library
# is installed through multiarch, and elsewhere libc6 at the upstream
# version of the cross compiler's C library (libc6-<architecture>-cross),
# or libc6 alone when that is not installed either.
expect_depends() {
  local package=$1 arch=$2 contents=$3 depends expected version programs
  depends=$(dpkg-deb -f "$package" Depends)
  if [ "$arch" = "$build_architecture" ]; then
    [[ $depends =~ (^|, )libc6( |,|$) ]] || fail "Depends does not name libc6: $depends"
    return
  fi
  if [ "$(dpkg-query -W -f='${Status}' "libc6:$arch" 2>/dev/null)" = "install ok installed" ]; then
    mkdir -p "$contents.shlibdeps/debian"
    : >"$contents.shlibdeps/debian/control"
    mapfile -t programs < <(find "$contents/usr/bin" -type f)
    expected=$(cd "$contents.shlibdeps" && dpkg-shlibdeps --ignore-missing-info -O "${programs[@]}" 2>/dev/null) \
      || fail "dpkg-shlibdeps cannot resolve the libraries of the $arch programs, with libc6:$arch installed"
    expected=${expected#shlibs:Depends=}
  else
    version=$(dpkg-query -W -f='${Version}' "libc6-$arch-cross" 2>/dev/null) || version=
    version=${version#*:}
    expected=libc6
    [ -z "$version" ] || expected="libc6 (>= ${version%-*})"
  fi
  [ "$depends" = "$expected" ] || fail "a package for $arch: Depends: $depends, expected $expected"
}

# A compiler that makes programs for another machine (a wrapper that says so
# when asked, and builds for this one): the package carries that machine's
# architecture.  A cross build's own compiler does that already.
if [ -z "${VORN_CROSS_PROCESSOR:-}" ]; then
  machine=aarch64-linux-gnu foreign=arm64
  [ "$architecture" != arm64 ] || { machine=riscv64-linux-gnu foreign=riscv64; }
  printf '#!/bin/sh\nfor a; do [ "$a" = -dumpmachine ] && { echo %s; exit 0; }; done\nexec %s "$@"\n' \
    "$machine" "$cc" >"$work/cross-cc"
  chmod +x "$work/cross-cc"
  ( cc=$work/cross-cc && nested_build "$work/build-cross" cross -DCMAKE_INSTALL_PREFIX=/usr -DCONFIG_TARGET="$target" )
  "$cpack" -G DEB --config "$work/build-cross/CPackConfig.cmake" -B "$work/packages-cross" >"$work/cpack-cross.log" 2>&1 \
    || { cat "$work/cpack-cross.log"; fail "cpack -G DEB for programs of $machine failed"; }
  package=$work/packages-cross/$(package_of "$target" "$machine")_${package_version}_$foreign.deb
  [ -f "$package" ] || fail "the package of programs for $machine is not $(basename "$package"): $(ls "$work/packages-cross")"
  [ "$(dpkg-deb -f "$package" Architecture)" = "$foreign" ] \
    || fail "the package of programs for $machine has the architecture $(dpkg-deb -f "$package" Architecture)"
  dpkg-deb --extract "$package" "$work/contents-cross"
  expect_depends "$package" "$foreign" "$work/contents-cross"
fi

# The folders the programs were built to search, as the header gives them.
build=$work/build-$target
config() { sed -n "s/^constexpr char $1\[\] = \"\(.*\)\";\$/\1/p" "$build/generated/vorn_config.h"; }
libdir=$(config CONFIG_LIBDIR) libexecdir=$(config CONFIG_LIBEXECDIR) up=$(config CONFIG_TOOLDIR_UP)
[ "$(config CONFIG_BINDIR)" = /usr/bin/ ] || fail "the programs search from $(config CONFIG_BINDIR), not /usr/bin/"
[[ $libdir == /usr/* && $libexecdir == /usr/* ]] || fail "the folders searched lie outside /usr: $libdir $libexecdir"

# Each package by itself: its fields, members, licence and changelog.
declare -A names files
for t in "${targets[@]}"; do
  package=${deb[$t]} name=$(package_of "$t")
  field() { dpkg-deb -f "$package" "$1"; }
  [ "$(field Package)" = "$name" ] || fail "Package: $(field Package), expected $name"
  [ "$(field Version)" = "$package_version" ] || fail "Version: $(field Version), expected $package_version"
  [ "$(field Architecture)" = "$architecture" ] || fail "Architecture: $(field Architecture), expected $architecture"

  dpkg-deb --fsys-tarfile "$package" | tar -tv --numeric-owner | expect_normal_members "$name"
  # Installed-Size as dpkg-gencontrol counts the files: each file and link
  # in KiB, rounded up, each folder as one.
  mkdir "$work/contents-$t"
  dpkg-deb --extract "$package" "$work/contents-$t"
  expect_depends "$package" "$architecture" "$work/contents-$t"
  size=$(find "$work/contents-$t" -printf '%y %s\n' | awk '{ n += ($1 == "d") ? 1 : int(($2 + 1023) / 1024) } END { print n }')
  [ "$(field Installed-Size)" = "$size" ] || fail "$name: Installed-Size $(field Installed-Size), its files take $size"

  doc=$work/contents-$t/usr/share/doc/$name
  [ "$(head -n 1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] \
    || fail "$name's copyright file is not in the machine-readable format"
  # The text of the last paragraph, the licence's, is LICENSE's after its
  # copyright line.
  awk '/^License: BSD-2-Clause$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' \
    "$doc/copyright" >"$work/license-$t"
  tail -n +3 "$source_dir/LICENSE" | sed 's/^$/./; s/^/ /' | cmp -s - "$work/license-$t" \
    || fail "$name's copyright file does not hold the text of LICENSE"
  gzip -dc "$doc/changelog.gz" >"$work/changelog-$t"
  [ "$(dpkg-parsechangelog -l "$work/changelog-$t" -S Version)" = "$package_version" ] \
    || fail "$name's changelog is not of version $package_version"
  [ "$(dpkg-parsechangelog -l "$work/changelog-$t" -S Maintainer)" = "$(field Maintainer)" ] \
    || fail "$name's changelog is not signed by its maintainer $(field Maintainer)"

  names[$t]=
  files[$t]="$(suite_folder_entries "$libdir" "$libexecdir" "$t" "$version" "$cc")
    /usr/share/doc/$name/copyright /usr/share/doc/$name/changelog.gz /usr/share/lintian/overrides/$name"
  # The package says what must be placed in the plug-in folder it ships.
  field Description | grep -qF " $libexecdir$t/$version/$plugin_name," \
    || fail "$name's description does not name $libexecdir$t/$version/$plugin_name: $(field Description)"
  for program in vorn-ar vorn-nm vorn-ranlib; do
    prefixed=$t-$program
    names[$t]+=" $prefixed"
    files[$t]+=" /usr/bin/$prefixed /usr/share/man/man1/$prefixed.1.gz"
    page=$work/contents-$t/usr/share/man/man1/$prefixed.1.gz
    if [ "$t" = "$host" ]; then
      names[$t]+=" $program"
      files[$t]+=" /usr/bin/$program /usr/share/man/man1/$program.1.gz"
      [ "$(readlink "$work/contents-$t/usr/bin/$prefixed")" = "$program" ] || fail "$prefixed is not a link to $program"
      [ "$(readlink "$page")" = "$program.1.gz" ] || fail "$prefixed.1.gz is not a link to $program.1.gz"
      page=$work/contents-$t/usr/share/man/man1/$program.1.gz
      expect_page_names "$page" "$program"
    else
      [ -f "$work/contents-$t/usr/bin/$prefixed" ] && [ ! -L "$work/contents-$t/usr/bin/$prefixed" ] \
        || fail "$name: $prefixed is not a program of its own"
      expect_page_names "$page" "$prefixed"
    fi
    gzip -dc "$page" | grep -qF "$libexecdir$t/$version/" || fail "$(basename "$page") does not name $libexecdir$t/$version/"
    if gzip -dc "$page" | grep -n '/usr/local'; then
      fail "$(basename "$page") names /usr/local"
    fi
  done
done

root=$work/root
admin=$work/admin
mkdir -p "$root" "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
# The scratch root has no C library package, hence --force-depends.
dpkg_scratch() {
  dpkg --root="$root" --admindir="$admin" --log=/dev/null --force-not-root --force-script-chrootless \
    --force-depends "$@"
}
[ "$architecture" = "$build_architecture" ] || dpkg_scratch --add-architecture "$architecture"
for t in "${targets[@]}"; do
  dpkg_scratch --install "${deb[$t]}" >"$work/dpkg-install-$t.log" 2>&1 \
    || { cat "$work/dpkg-install-$t.log"; fail "dpkg could not install $(package_of "$t") beside the others"; }
done
for t in "${targets[@]}"; do
  [ "$(dpkg-query --admindir="$admin" -W -f='${Status}' "$(package_of "$t")")" = "install ok installed" ] \
    || fail "dpkg does not list $(package_of "$t") as installed"
done
# shellcheck disable=SC2086
expect_tree "$root" ${files[$target]} ${files[$second]}
expect_path_links "$root" "$libdir" /usr/bin "$host"

# What the suite would install for each target: the plug-in and the tools.
for t in "${targets[@]}"; do
  lay_out_suite "$root$libexecdir$t/$version/$plugin_name" "$root$libdir$t/$version/$up$t/bin"
done
# run_installed label target...: every installed front-end of the targets,
# run in the namespace, ran its own target's tool with its plug-in.
run_installed() {
  local label=$1 out=$work/out-$1 t name tool args
  shift
  mkdir "$out"
  # shellcheck disable=SC2046
  private_mount_namespace bash "$0" inside "$root" "$out" $(for t in "$@"; do echo "${names[$t]}"; done) \
    || fail "the run inside the mount namespace failed ($label)"
  for t in "$@"; do
    for name in ${names[$t]}; do
      [ ! -s "$out/$name.stderr" ] || fail "$name wrote: $(cat "$out/$name.stderr") ($label)"
      expect_status "$out/$name.status" 0
      tool=${name##*-}
      args=(rcs libx.a x.o)
      [ "$tool" != ar ] || args=(-rcs libx.a x.o)
      ( expect_record "$out/$name.record" "$libdir$t/$version/$up$t/bin/$tool" --plugin \
          "$libexecdir$t/$version/$plugin_name" "${args[@]}" ) || fail "run as /usr/bin/$name ($label)"
    done
  done
}
run_installed both "${targets[@]}"

first=$(package_of "$target")
dpkg_scratch --remove "$first" >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg could not remove $first"; }
for name in ${names[$target]}; do
  [ ! -e "$root/usr/bin/$name" ] && [ ! -L "$root/usr/bin/$name" ] || fail "/usr/bin/$name is left after removal"
  [ ! -e "$root/usr/share/man/man1/$name.1.gz" ] || fail "$name.1.gz is left after removal"
done
[ ! -e "$root/usr/share/doc/$first" ] || fail "/usr/share/doc/$first is left after removal"
[ -f "$root$libexecdir$target/$version/$plugin_name" ] || fail "removing the package removed the suite's plug-in"
verify=$(dpkg --root="$root" --admindir="$admin" --verify "$(package_of "$second")" 2>&1) \
  && [ -z "$verify" ] || fail "removing $first harmed $(package_of "$second"): $verify"
run_installed after-removal "$second"
