#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the same sources twice, as alike as a packager's two builds would
# not be, and compares what they ship byte for byte: the installed tree
# (contents, types, modes and links), the tarball and the Debian package.
#
#   first:  the source tree itself, built in a folder inside it, umask 002;
#   second: a copy of the sources elsewhere, on another file system where
#           one is at hand (/dev/shm), built in a folder outside the copy,
#           umask 022.
#
# Both with the same SOURCE_DATE_EPOCH (the last commit's time, where git
# knows it), configured for /usr as a Debian package must be.
# Usage: scripts/reproducible.sh [cmake-options...]
set -euo pipefail
. "$(dirname "$0")/common.sh"
start=$SECONDS

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1797552000)
fi
export SOURCE_DATE_EPOCH

first=$root/build-reproducible
# Another file system than the source tree's, where there is one.
base=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "$(stat -f -c %T /dev/shm)" != "$(stat -f -c %T "$root")" ]; then
  base=/dev/shm
fi
other=$(mktemp -d "$base/vorn-reproducible.XXXXXX")
trap 'rm -rf "$other" "$first"' EXIT
second=$other/build
copy=$other/vorn
mkdir "$copy"
tar -C "$root" --exclude=./.git --exclude='./build' --exclude='./build-*' -cf - . | tar -C "$copy" -xf -

# build source folder umask: configure, build, install into folder/stage,
# and pack both packages into folder/packages.
build() {
  local source=$1 folder=$2
  (
    umask "$3"
    generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    cmake -S "$source" -B "$folder" --preset package "${generator[@]}" "${options[@]}" \
      >"$other/configure-$(basename "$folder").log"
    cmake --build "$folder" --parallel >"$other/build-$(basename "$folder").log"
    DESTDIR=$folder/stage cmake --install "$folder" >/dev/null
    (cd "$folder" && cpack -G "TGZ;DEB" -B "$folder/packages") >"$other/cpack-$(basename "$folder").log" 2>&1
  ) || { echo "FAIL: building in $2 failed (logs in $other)" >&2; trap - EXIT; exit 1; }
}
options=("$@")
rm -rf "$first"
build "$root" "$first" 002
build "$copy" "$second" 022

# A tree as a listing of each entry's type, mode, path and link target, in
# sorted order, and the bytes of every file.
tree_listing() {
  (cd "$1" && find . -mindepth 1 -printf '%y %m %p %l\n' | LC_ALL=C sort)
}
status=0
if ! diff <(tree_listing "$first/stage") <(tree_listing "$second/stage"); then
  echo "FAIL: the installed trees differ in their entries (< first, > second)" >&2
  status=1
elif ! diff -r --no-dereference "$first/stage" "$second/stage"; then
  echo "FAIL: the installed trees differ in their contents" >&2
  status=1
fi
packages=$(cd "$first/packages" && ls -- *.tar.gz *.deb)
[ "$packages" = "$(cd "$second/packages" && ls -- *.tar.gz *.deb)" ] \
  || { echo "FAIL: the builds made different packages" >&2; status=1; }
for package in $packages; do
  if cmp "$first/packages/$package" "$second/packages/$package"; then
    echo "same: $package ($(sha256sum <"$first/packages/$package" | cut -c1-16))"
  else
    echo "FAIL: $package differs between $first and $second" >&2
    status=1
  fi
done
if grep -rlF -e "$root" -e "$other" "$first/stage" "$second/stage"; then
  echo "FAIL: installed files name a source or build folder" >&2
  status=1
fi
[ "$status" = 0 ] && echo "reproducible: two builds gave the same installed tree, tarball and Debian package ($((SECONDS - start)) s)"
exit "$status"
