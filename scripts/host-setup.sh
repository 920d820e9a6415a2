#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Sets vorn up for this machine's own compiler.  Debian installs the host's
# binutils under target-prefixed names too (x86_64-linux-gnu-ar, -nm,
# -ranlib), so front-ends configured for the host's target find them along
# PATH and the installation needs no tool of its own: this builds and
# installs the front-ends for that target into the prefix, with the
# suite's plug-in linked into the plug-in folder they search
# (-DVORN_PLUGIN_LINK; a link, so that a plug-in that loads libraries
# beside it still finds them).  The target is that of the C compiler the
# build uses: -DCMAKE_C_COMPILER among the options, else $CC, else cc.
# Usage: scripts/host-setup.sh prefix plug-in [build-dir [cmake-options...]]
set -euo pipefail
. "$(dirname "$0")/common.sh"
if [ $# -lt 2 ]; then
  echo "Usage: $0 prefix plug-in [build-dir [cmake-options...]]" >&2
  exit 2
fi
prefix=$(mkdir -p "$1" && cd "$1" && pwd)
plugin=$2
build=${3:-$root/build-host}
shift $(($# > 2 ? 3 : 2))
[ -r "$plugin" ] || { echo "$0: cannot read the plug-in $plugin" >&2; exit 1; }

compiler=${CC:-cc}
for option in "$@"; do
  case $option in
    -DCMAKE_C_COMPILER=* | -DCMAKE_C_COMPILER:*=*) compiler=${option#*=} ;;
  esac
done
target=$("$compiler" -dumpmachine) || { echo "$0: $compiler -dumpmachine failed" >&2; exit 1; }
for tool in ar nm ranlib; do
  command -v "$target-$tool" >/dev/null 2>&1 \
    || { echo "$0: $target-$tool is not along PATH (binutils installs it)" >&2; exit 1; }
done

vorn_configure "$build" install -DCMAKE_INSTALL_PREFIX="$prefix" -DCONFIG_TARGET="$target" \
  -DVORN_PLUGIN_LINK="$(realpath "$plugin")" "$@"
cmake --build "$build" --parallel
cmake --install "$build"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
echo "vorn for $target in $prefix/bin, its plug-in in $(cache CONFIG_LIBEXECDIR)$target/$(cache CONFIG_VERSION)/," \
  "the folder of links for PATH $(cache CONFIG_LIBDIR)bin/"
