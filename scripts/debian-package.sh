#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the Debian package the way a distribution builds it, from a
# debian/ folder of its own: the project ships none, so this script lays a
# minimal one into a scratch copy of the tree (packaging/debian-rules.example
# as debian/rules, packaging/debian-control.example as debian/control,
# packaging/debian-lintian-overrides.example as the package's overrides, a
# changelog of this version and the licence in the machine-readable
# format), runs "dpkg-buildpackage -us -uc -b" in it, and runs lintian
# --pedantic on what it made: any tag it shows, at any level, fails.  The
# builds, each in a copy of its own:
#
#   root     as root, the test suite included (dh_auto_test);
#   user     as an ordinary user (VORN_PACKAGE_USER, default vorn-ci, made
#            when missing) in a copy that user owns, with a home it cannot
#            write and a temporary folder of its own, the suite included;
#   nocheck  as root with DEB_BUILD_OPTIONS=nocheck: the suite is not even
#            configured, and the package holds the same files, byte for
#            byte, as the root build's.
#
# All three run by default as root; as any other user, one build as that
# user.  The builds run as a distribution's do, without
# VORN_REQUIRE_TEST_TOOLS: a test whose tool is not installed skips.
# DEB_BUILD_OPTIONS passes through; without a parallel= in it the builds
# use every processor.
#
# Usage: scripts/debian-package.sh [work-dir [root|user|nocheck...]]
#        (without a work folder, a temporary one, removed at the end)
set -euo pipefail
. "$(dirname "$0")/common.sh"
for program in dpkg-buildpackage dh lintian; do
  command -v "$program" >/dev/null 2>&1 || { echo "$0: $program is not installed" >&2; exit 1; }
done

if [ $# -gt 0 ]; then
  work=$1
  shift
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-debian.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd)
chmod 0755 "$work"

version=$(sed -n 's/^project(vorn VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")
maintainer=$(sed -n 's/^set(VORN_PACKAGE_CONTACT "\([^"]*\)".*/\1/p' "$root/cmake/packaging.cmake")
[ -n "$version" ] && [ -n "$maintainer" ] || { echo "$0: no version or maintainer found in the tree" >&2; exit 1; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc 2>/dev/null || echo 2)" ;;
esac

# template file: the project's template without its opening comment (up to
# its first empty line, or its comment lines for one without).
template() {
  awk 'NR == 1 && !/^#/ { body = 1 } body { print; next } /^$/ { body = 1; next } !/^#/ { body = 1; print }' "$1"
}

# lay_out source: the tracked files of the tree (all of it outside a git
# checkout, build folders left out) in source, and a debian/ folder in it.
lay_out() {
  local source=$1 debian=$1/debian
  mkdir -p "$source"
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z | (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$source"
  else
    tar -C "$root" --exclude=./.git --exclude='./build' --exclude='./build-*' -cf - . | tar -xf - -C "$source"
  fi
  [ ! -e "$debian" ] || { echo "$0: the tree has a debian/ folder of its own" >&2; exit 1; }
  mkdir -p "$debian/source"
  install -m 0755 "$root/packaging/debian-rules.example" "$debian/rules"
  template "$root/packaging/debian-control.example" | sed "s|@MAINTAINER@|$maintainer|" >"$debian/control"
  template "$root/packaging/debian-lintian-overrides.example" >"$debian/vorn.lintian-overrides"
  echo "3.0 (native)" >"$debian/source/format"
  template "$root/packaging/changelog.in" | sed -e "s|@PROJECT_VERSION@|$version|g" \
    -e "s|@VORN_PACKAGE_CONTACT@|$maintainer|" \
    -e "s|@VORN_CHANGELOG_DATE@|$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")|" >"$debian/changelog"
  # The licence's text without its copyright line, indented, with "." for
  # an empty line.
  local copyright license
  copyright=$(head -n 1 "$root/LICENSE" | sed 's/^Copyright  *//')
  license=$(tail -n +3 "$root/LICENSE" | sed 's/^$/./; s/^/ /')
  template "$root/packaging/copyright.in" | sed -e "s|@VORN_PACKAGE_CONTACT@|$maintainer|" \
    -e "s|@VORN_COPYRIGHT@|$copyright|" | awk -v text="$license" '$0 == "@VORN_LICENSE_TEXT@" { print text; next } { print }' \
    >"$debian/copyright"
}

# build label [run-as...]: lays out $work/label/vorn-<version>, builds the
# package there with the command prefix run-as, and runs lintian on it.
status=0
build() {
  local label=$1 source=$work/$1/vorn-$version log=$work/$1/build.log changes report
  shift
  rm -rf "${work:?}/$label"
  lay_out "$source"
  mkdir -p "$work/$label/tmp"
  [ $# -eq 0 ] || chown -R "$VORN_PACKAGE_USER:" "$work/$label"
  echo "== dpkg-buildpackage -us -uc -b ($label, DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS), log in $log"
  if ! (cd "$source" && "$@" env -u VORN_REQUIRE_TEST_TOOLS HOME="${home:-$HOME}" TMPDIR="$work/$label/tmp" \
        DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS" dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
    # A failed test's assertions first: the log's end may not reach them.
    grep -E -A 12 ': Failure$' "$log" | head -n 300 || true
    tail -n 150 "$log"
    echo "FAIL: dpkg-buildpackage failed ($label)" >&2
    status=1
    return 1
  fi
  grep -E 'tests passed|tests failed out of' "$log" || true
  changes=("$work/$label"/vorn_"$version"_*.changes)
  [ -f "${changes[0]}" ] || { echo "FAIL: no .changes file ($label)" >&2; status=1; return 1; }
  echo "lintian --pedantic $(basename "${changes[0]}"):"
  report=$(lintian --pedantic --display-info --display-experimental "${changes[0]}" 2>&1) || true
  printf '%s\n' "$report"
  if grep -E '^[EWIPX]: ' <<<"$report" >/dev/null; then
    echo "FAIL: lintian has tags for the package built $label" >&2
    status=1
  else
    echo "lintian: no tags for the package built $label"
  fi
}

# The package of a build, as the listing of its files with their modes,
# owners, sizes and checksums.
package_files() {
  local deb=("$work/$1"/vorn_"$version"_*.deb)
  dpkg-deb --fsys-tarfile "${deb[0]}" | tar -tv --numeric-owner --full-time
  rm -rf "$work/$1/contents"
  dpkg-deb --extract "${deb[0]}" "$work/$1/contents"
  (cd "$work/$1/contents" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k 2)
}

if [ $# -eq 0 ]; then
  if [ "$(id -u)" = 0 ]; then set -- root user nocheck; else set -- self; fi
fi
for kind in "$@"; do
  case $kind in
    root) build as-root || true ;;
    self) build as-"$(id -un)" || true ;;
    user)
      [ "$(id -u)" = 0 ] || { echo "$0: only root builds as another user" >&2; exit 2; }
      VORN_PACKAGE_USER=${VORN_PACKAGE_USER:-vorn-ci}
      id -u "$VORN_PACKAGE_USER" >/dev/null 2>&1 ||
        useradd --system --no-create-home --shell /usr/sbin/nologin "$VORN_PACKAGE_USER"
      home=/nonexistent build as-user runuser -u "$VORN_PACKAGE_USER" -- || true
      ;;
    nocheck)
      options=$DEB_BUILD_OPTIONS
      DEB_BUILD_OPTIONS="$options nocheck"
      build nocheck || { DEB_BUILD_OPTIONS=$options; continue; }
      DEB_BUILD_OPTIONS=$options
      built=("$work"/nocheck/vorn-"$version"/obj-*)
      if [ -e "${built[0]}/tests" ] || grep -q 'tests passed' "$work/nocheck/build.log"; then
        echo "FAIL: with nocheck the test suite was still configured or run" >&2
        status=1
      fi
      if [ -d "$work/as-root" ] && ! cmp -s <(package_files as-root) <(package_files nocheck); then
        diff <(package_files as-root) <(package_files nocheck) || true
        echo "FAIL: the nocheck build's package differs from the root build's (< root, > nocheck)" >&2
        status=1
      fi
      ;;
    *) echo "$0: unknown build $kind (root, user or nocheck)" >&2; exit 2 ;;
  esac
done
exit "$status"
