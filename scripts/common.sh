# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the other scripts.  Sets root to the source tree and defines
# vorn_configure BUILD PRESET [CMAKE-ARGS...], which configures a build
# folder as the configure preset of CMakePresets.json says, the arguments
# added, with Ninja when a new folder is made and Ninja is there.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

vorn_configure() {
  local build=$1 preset=$2
  shift 2
  local generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S "$root" -B "$build" --preset "$preset" "${generator[@]}" "$@"
}
