#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the Debian package as the README does, for the configured target
# and for the host's own, and runs lintian --pedantic on each.  The package
# overrides what it has by design, with the reasons, so any tag lintian
# still shows (error, warning, info, pedantic or experimental, an unused
# override too) fails the check.
# Usage: scripts/lintian.sh [build-dir [cmake-options...]]
#        (the host's build goes to <build-dir>-host)
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:-$root/build-deb}
shift $(($# > 0 ? 1 : 0))
command -v lintian >/dev/null 2>&1 || { echo "$0: lintian is not installed" >&2; exit 1; }

status=0
for kind in configured host; do
  dir=$build
  options=(-DCMAKE_INSTALL_PREFIX=/usr -DVORN_BUILD_TESTS=OFF -DVORN_WERROR=ON "$@")
  if [ "$kind" = host ]; then
    dir=$build-host
    options+=(-DCONFIG_TARGET="$("${CC:-cc}" -dumpmachine)")
  fi
  vorn_configure "$dir" "${options[@]}"
  cmake --build "$dir" --parallel
  rm -rf "$dir/packages"
  (cd "$dir" && cpack -G DEB -B "$dir/packages")
  for package in "$dir"/packages/*.deb; do
    echo "lintian --pedantic $(basename "$package"):"
    report=$(lintian --pedantic --display-info --display-experimental "$package" 2>&1) || true
    printf '%s\n' "$report"
    if grep -E '^[EWIPX]: ' <<<"$report" >/dev/null; then
      echo "FAIL: lintian has tags for $(basename "$package")" >&2
      status=1
    else
      echo "lintian: no tags for $(basename "$package")"
    fi
  done
done
exit "$status"
