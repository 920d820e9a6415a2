#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the Debian package as the README does, for the configured target
# and for the host's own, the latter also with LLVM's gold plug-in linked
# in where clang has one, and runs lintian --pedantic on each.  The package
# overrides what it has by design, with the reasons, so any tag lintian
# still shows (error, warning, info, pedantic or experimental, an unused
# override too) fails the check.
# Usage: scripts/lintian.sh [build-dir [cmake-options...]]
#        (the host's builds go to <build-dir>-host and <build-dir>-plugin)
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:-$root/build-deb}
shift $(($# > 0 ? 1 : 0))
command -v lintian >/dev/null 2>&1 || { echo "$0: lintian is not installed" >&2; exit 1; }

status=0
kinds=(configured host)
gold_plugin=$(clang -print-file-name=LLVMgold.so 2>/dev/null) || gold_plugin=
if [ -f "$gold_plugin" ]; then
  kinds+=(plugin)
else
  echo "$0: clang has no LLVMgold.so, so no package links it"
fi
for kind in "${kinds[@]}"; do
  dir=$build
  options=("$@")
  if [ "$kind" != configured ]; then
    dir=$build-$kind
    options+=(-DCONFIG_TARGET="$("${CC:-cc}" -dumpmachine)")
  fi
  [ "$kind" != plugin ] || options+=(-DCONFIG_PLUGIN_NAME=LLVMgold.so -DVORN_PLUGIN_LINK="$gold_plugin")
  vorn_configure "$dir" package "${options[@]}"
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
