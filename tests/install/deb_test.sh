#!/usr/bin/env bash
# Builds the programs for /usr and packs them with "cpack -G DEB": the
# package's fields name it, its version and architecture, and the C library
# it depends on.  dpkg installs it into a scratch root of its own (the
# machine's own package database is never touched): the programs, their
# target-prefixed links and manual pages land below /usr, and the pages
# name the /usr folders.  Then, in a mount namespace where the scratch
# root's /usr lies over the machine's, the installed front-ends find a
# plug-in and a fake tool laid into the configured folders, with no
# relocation.  Last, dpkg removes the package again.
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
for program in dpkg dpkg-deb dpkg-query dpkg-shlibdeps; do
  command -v "$program" >/dev/null 2>&1 || { echo "SKIP: $program is not installed"; exit "$SKIP"; }
done
make_work_dir
mkdir -p "$work/probe/lower" "$work/probe/on"
if ! unshare -m sh -c "mount -t overlay vorn-probe -o lowerdir=$work/probe/lower:/usr $work/probe/on" 2>/dev/null; then
  echo "SKIP: private mount namespaces with overlays are not permitted here"
  exit "$SKIP"
fi

build=$work/build
nested_build "$build" usr -DCMAKE_INSTALL_PREFIX=/usr -DCONFIG_TARGET="$target" -DCONFIG_VERSION="$version" \
  -DCONFIG_PLUGIN_NAME="$plugin_name"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
packages=("$work"/packages/*.deb)
[ ${#packages[@]} = 1 ] && [ -f "${packages[0]}" ] || fail "cpack made no single package: $(ls "$work/packages")"
package=${packages[0]}

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = vorn ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$package_version" ] || fail "Version: $(field Version), expected $package_version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Depends)" =~ (^|, )libc6( |,|$) ]] || fail "Depends does not name libc6: $(field Depends)"

# The folders the programs were built to search, as the header gives them.
config() { sed -n "s/^constexpr char $1\[\] = \"\(.*\)\";\$/\1/p" "$build/generated/vorn_config.h"; }
libdir=$(config CONFIG_LIBDIR) libexecdir=$(config CONFIG_LIBEXECDIR) up=$(config CONFIG_TOOLDIR_UP)
[ "$(config CONFIG_BINDIR)" = /usr/bin/ ] || fail "the programs search from $(config CONFIG_BINDIR), not /usr/bin/"
[[ $libdir == /usr/* && $libexecdir == /usr/* ]] || fail "the folders searched lie outside /usr: $libdir $libexecdir"
tooldir=$libdir$target/$version/$up$target/bin
plugin=$libexecdir$target/$version/$plugin_name

root=$work/root
admin=$work/admin
mkdir -p "$root" "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
# The scratch root has no C library package, hence --force-depends.
dpkg_scratch() {
  dpkg --root="$root" --admindir="$admin" --log=/dev/null --force-not-root --force-script-chrootless \
    --force-depends "$@"
}
dpkg_scratch --install "$package" >"$work/dpkg-install.log" 2>&1 \
  || { cat "$work/dpkg-install.log"; fail "dpkg could not install the package"; }
[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' vorn)" = "install ok installed" ] \
  || fail "dpkg does not list the package as installed"

names=()
expected=("$libdir$target/$version/")
for program in vorn-ar vorn-nm vorn-ranlib; do
  names+=("$program" "$target-$program")
  expected+=("/usr/bin/$program" "/usr/bin/$target-$program"
             "/usr/share/man/man1/$program.1" "/usr/share/man/man1/$target-$program.1")
  [ "$(readlink "$root/usr/bin/$target-$program")" = "$program" ] || fail "$target-$program is not a link to $program"
  page=$root/usr/share/man/man1/$program.1
  grep -qF "$libexecdir$target/$version/" "$page" || fail "$program.1 does not name $libexecdir$target/$version/"
  if grep -n '/usr/local' "$page"; then
    fail "$program.1 names /usr/local"
  fi
done
expect_tree "$root" "${expected[@]}"

# What the suite would install: the plug-in and the tools.
lay_out_suite "$root$plugin" "$root$tooldir"
out=$work/out
mkdir "$out"
unshare -m bash "$0" inside "$root" "$out" "${names[@]}" || fail "the run inside the mount namespace failed"
for name in "${names[@]}"; do
  [ ! -s "$out/$name.stderr" ] || fail "$name wrote: $(cat "$out/$name.stderr")"
  expect_status "$out/$name.status" 0
  tool=${name##*-}
  args=(rcs libx.a x.o)
  [ "$tool" != ar ] || args=(-rcs libx.a x.o)
  ( expect_record "$out/$name.record" "$tooldir/$tool" --plugin "$plugin" "${args[@]}" ) || fail "run as /usr/bin/$name"
done

dpkg_scratch --remove vorn >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg could not remove the package"; }
for name in "${names[@]}"; do
  [ ! -e "$root/usr/bin/$name" ] && [ ! -L "$root/usr/bin/$name" ] || fail "/usr/bin/$name is left after removal"
  [ ! -e "$root/usr/share/man/man1/$name.1" ] || fail "$name.1 is left after removal"
done
[ -f "$root$plugin" ] || fail "removing the package removed the suite's plug-in"
