# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the other scripts.  Sets root to the source tree and defines
# vorn_configure BUILD [CMAKE-ARGS...], which configures a build folder,
# with Ninja when a new folder is made and Ninja is there.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

vorn_configure() {
  local build=$1
  shift
  local generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  cmake -S "$root" -B "$build" "${generator[@]}" "$@"
}
