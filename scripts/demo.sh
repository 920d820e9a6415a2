#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Shows what the front-ends are for.  Builds them, lays out a relocatable
# installation in the build tree with LLVM's gold plug-in as its plug-in
# (under the configured name), and compiles a small library with
# clang -flto, whose objects hold LLVM's intermediate code:
#
#   - plain binutils, copies of ar and nm in the demo's own folder that load
#     no plug-in, cannot read them: nm says "file format not recognized",
#     and the archive ar makes has no index that gold could link from;
#   - the front-ends run the same tools with the plug-in: vorn-nm lists the
#     symbols, and gold links a program from the archive vorn-ar made.
#
# The copies matter: binutils also loads every plug-in in its own auto-load
# folders (../lib/bfd-plugins and ../lib/<multiarch>/bfd-plugins beside the
# program), which may hold another compiler's, so the plain tools of the
# comparison are copies in a folder without them.
#
# It needs clang, LLVM's linker tools (LLVMgold.so) and gold.  With
# --install it installs those that are missing with apt-get, as .ci/run
# does, saying what it installs; without --install, or where it cannot
# (not root, no apt-get, no such package), it says what is missing and
# shows the front-ends on plain "cc -c" objects with the tests' own
# plug-in, which records each load: every run of the tool is listed with
# the command line the front-end started it with, and whether it loaded the
# plug-in.
#
# Usage: scripts/demo.sh [--install] [build-dir]
set -euo pipefail
. "$(dirname "$0")/common.sh"
install=0
if [ "${1:-}" = --install ]; then
  install=1
  shift
fi
case ${1:-} in
  -*) echo "Usage: $0 [--install] [build-dir]" >&2; exit 2 ;;
esac
build=${1:-$root/build}

# What the demo needs, as "package|how to tell it is there", the build's
# first, then the link-time optimisation's.
clang_major() {
  if command -v clang >/dev/null 2>&1; then
    clang -dumpversion | cut -d. -f1
  elif command -v apt-cache >/dev/null 2>&1; then
    apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1
  fi
}
gold_plugin() {
  local found
  found=$(clang -print-file-name=LLVMgold.so 2>/dev/null) || return 1
  [ -f "$found" ] && realpath "$found"
}
build_needs=("cmake|command -v cmake" "g++|command -v c++" "make|command -v make"
             "libgtest-dev|test -f /usr/include/gtest/gtest.h" "binutils|command -v ar && command -v nm")
# The linker tools' package goes with the clang there is, or will be.
linker_tools() { local major; major=$(clang_major); echo "llvm-${major:-<version>}-linker-tools"; }
link_time_needs=("clang|command -v clang" "$(linker_tools)|gold_plugin" "binutils-gold|command -v ld.gold")
# missing need...: the packages of the needs that are not met.
missing() {
  local need
  for need in "$@"; do
    eval "${need#*|}" >/dev/null 2>&1 || printf '%s\n' "${need%%|*}"
  done
}
mapfile -t missing_build < <(missing "${build_needs[@]}")
mapfile -t missing_link_time < <(missing "${link_time_needs[@]}")
wanted=("${missing_build[@]}" "${missing_link_time[@]}")
if [ ${#wanted[@]} -gt 0 ]; then
  if [ "$install" = 0 ]; then
    echo "Not installed: ${wanted[*]} (bash $0 --install installs them with apt-get)."
  elif [ "$(id -u)" != 0 ]; then
    echo "Not installed: ${wanted[*]}; --install needs root to install them with apt-get."
  elif ! command -v apt-get >/dev/null 2>&1; then
    echo "Not installed: ${wanted[*]}; --install needs apt-get, which this machine lacks."
  else
    echo "Installing with apt-get: ${wanted[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${wanted[@]}"; } >&2; then
      echo "apt-get could not install ${wanted[*]}."
    fi
    link_time_needs[1]="$(linker_tools)|gold_plugin"
    mapfile -t missing_build < <(missing "${build_needs[@]}")
    mapfile -t missing_link_time < <(missing "${link_time_needs[@]}")
  fi
fi
if [ ${#missing_build[@]} -gt 0 ]; then
  echo "$0: the build needs ${missing_build[*]}" >&2
  exit 1
fi
link_time=1
if [ ${#missing_link_time[@]} -gt 0 ]; then
  link_time=0
  echo "Without ${missing_link_time[*]}, the demo runs on plain cc -c objects, with the tests' plug-in."
fi

# The script changes folder below, so a relative build folder is made
# absolute first.
mkdir -p "$build"
build=$(cd "$build" && pwd)
vorn_configure "$build" default >/dev/null
cmake --build "$build" --parallel --target vorn-ar vorn-nm vorn-ranlib weft_fixture >/dev/null

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
target=$(cache CONFIG_TARGET)
version=$(cache CONFIG_VERSION)
plugin_name=$(cache CONFIG_PLUGIN_NAME)
versioned=$target/$version
# The configured folders, and the target's tool folder where the climb from
# the versioned library folder leads, without "." or ".." steps.
bindir=$(realpath -ms "$(cache CONFIG_BINDIR)")
libdir=$(realpath -ms "$(cache CONFIG_LIBDIR)")
libexecdir=$(realpath -ms "$(cache CONFIG_LIBEXECDIR)")
tooldir=$(realpath -ms "$libdir/$versioned/$(cache CONFIG_TOOLDIR_UP)$target/bin")

demo=$build/demo
rm -rf "$demo"
stage=$demo/installed
# The installation keeps the configured layout: each folder lies below the
# stage as it lies below the prefix, or, when one of them lies outside the
# prefix, each as it lies below "/".  The front-ends find the others from
# the folder they run in, so the layout must move as a whole.
base=$(realpath -ms "$(cache CMAKE_INSTALL_PREFIX)")
for dir in "$bindir" "$libdir" "$libexecdir" "$tooldir"; do
  case $dir/ in
    "${base%/}"/*) ;;
    *) base=/ ;;
  esac
done
below_stage() { local dir=$1; [ "$base" = / ] || dir=${dir#"$base"}; printf '%s%s' "$stage" "$dir"; }
staged_bin=$(below_stage "$bindir")
staged_plugin_dir=$(below_stage "$libexecdir")/$versioned
staged_tool_dir=$(below_stage "$tooldir")
work=$demo/work
plain=$work/plain
mkdir -p "$staged_bin" "$(below_stage "$libdir")/$versioned" "$staged_tool_dir" \
         "$staged_plugin_dir" "$work" "$plain" "$demo/b-prefix"
cp "$build/vorn-ar" "$build/vorn-nm" "$build/vorn-ranlib" "$staged_bin/"
if [ "$link_time" = 1 ]; then
  plugin=$(gold_plugin)
  ln -s "$plugin" "$staged_plugin_dir/$plugin_name"
else
  plugin=$build/tests/fixture/$plugin_name
  cp "$plugin" "$staged_plugin_dir/"
  cp "$plugin" "$demo/b-prefix/"
fi

# Copies of the host's tools, in folders that hold no plug-in around them:
# the plain ones of the comparison, and behind them the installation's
# tools, small scripts that note the command line they were started with
# and then become the copy (exec keeps the process, so the test plug-in's
# record names the same process id).
runs=$demo/tool-runs.txt
for tool in ar nm ranlib; do
  cp "$(realpath "$(command -v "$tool")")" "$plain/$tool"
done
recording_tool() {
  local tool=$1 place=$2
  cat >"$place/$tool" <<EOF
#!/bin/sh
{ printf '%s:' "\$\$"; printf ' %s' "\$0" "\$@"; printf '\n'; } >>'$runs'
exec '$plain/$tool' "\$@"
EOF
  chmod +x "$place/$tool"
}
for tool in ar nm ranlib; do
  recording_tool "$tool" "$staged_tool_dir"
  recording_tool "$tool" "$demo/b-prefix"
done

cd "$work"
printf 'int demo_add(int a, int b) { return a + b; }\n' > add.c
printf 'int demo_scale = 3;\nint demo_mul(int a) { return a * demo_scale; }\n' > mul.c
printf '#include <stdio.h>\nint demo_add(int, int);\nint demo_mul(int);\n%s\n' \
  'int main(void) { printf("demo_mul(demo_add(2, 3)) = %d\n", demo_mul(demo_add(2, 3))); return 0; }' > main.c
export PATH=$staged_bin:$PATH
run() { printf '\n$ %s\n' "$*"; "$@"; }
# fails command...: runs a command that is to fail, and says so.
fails() {
  local status=0
  printf '\n$ %s\n' "$*"
  "$@" 2>&1 || status=$?
  [ "$status" != 0 ] || { echo "$0: that should have failed" >&2; exit 1; }
  printf '(exit status %s)\n' "$status"
}
# The tool runs that the front-ends made, with the folders named shortly.
show_runs() {
  printf '\nEach run of the tool, with the command line the front-end started it with:\n'
  while IFS= read -r line; do
    pid=${line%%:*}
    printf '\n  %s\n' "${line#*: }"
    [ -n "${WEFT_FIXTURE_RECORD:-}" ] || continue
    loads=$(grep -c "^loaded by $pid: " "$WEFT_FIXTURE_RECORD" || true)
    case $loads in
      0) loaded="did not load the plug-in" ;;
      1) loaded="loaded the plug-in once" ;;
      *) loaded="loaded the plug-in $loads times, once for each member it read" ;;
    esac
    printf '    (%s)\n' "$loaded"
  done < <(sed "s|$stage|<installed>|g; s|$demo|<demo>|g" "$runs")
}

echo "Installation laid out in $stage, its plug-in $plugin_name -> $plugin"
if [ "$link_time" = 1 ]; then
  run clang -flto -O2 -c add.c mul.c main.c
  printf '\nPlain binutils, loading no plug-in, cannot read these objects:\n'
  fails plain/nm add.o
  run plain/ar rcs libplain.a add.o mul.o
  fails clang -flto -fuse-ld=gold -o demo-plain main.o libplain.a
  printf '\nThe front-ends run the same tools with the plug-in:\n'
  run vorn-ar rcs libdemo.a add.o mul.o
  run vorn-nm libdemo.a
  run clang -flto -fuse-ld=gold -o demo main.o libdemo.a
  run ./demo
  show_runs
  cat <<'EOF'

Plain ar wrote libplain.a without an index of the objects' symbols, which
it cannot read, so gold finds nothing in it to link.  vorn-ar gave ar the
plug-in, which read the symbols into the archive's index, from which gold
links; vorn-nm gave it to nm.
EOF
else
  cc -c add.c mul.c
  # The fixture plug-in writes a line each time a tool loads it, with the
  # process id.
  export WEFT_FIXTURE_RECORD=$demo/plugin-loads.txt
  : >"$WEFT_FIXTURE_RECORD"
  run vorn-ar rcs libdemo.a add.o mul.o
  run vorn-ar t libdemo.a
  run vorn-ar xv libdemo.a mul.o
  run vorn-ranlib libdemo.a
  run vorn-nm libdemo.a
  run vorn-nm -B "$demo/b-prefix" -g libdemo.a
  show_runs
  cat <<'EOF'

ar t and ar x read the archive's member table and copy members out without
the plug-in; ar s, ranlib and nm read each member's symbols and load the
plug-in for every member they read.
EOF
fi
