#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the front-ends, lays out a relocatable installation in the build
# tree, and runs them from it on a small archive: as installed (no options)
# and once with -B naming a folder of its own.  Then lists every run of the
# real tool with the command line it was started with, and whether it
# loaded the plug-in.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:-$root/build}
# The script changes folder below, so a relative build folder is made
# absolute first.
mkdir -p "$build"
build=$(cd "$build" && pwd)
vorn_configure "$build" >/dev/null
cmake --build "$build" --parallel --target vorn-ar vorn-nm vorn-ranlib weft_fixture >/dev/null

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
target=$(cache CONFIG_TARGET)
version=$(cache CONFIG_VERSION)
plugin=$build/tests/fixture/$(cache CONFIG_PLUGIN_NAME)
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
mkdir -p "$staged_bin" "$(below_stage "$libdir")/$versioned" "$staged_tool_dir" \
         "$staged_plugin_dir" "$demo/work" "$demo/b-prefix"
cp "$build/vorn-ar" "$build/vorn-nm" "$build/vorn-ranlib" "$staged_bin/"
cp "$plugin" "$staged_plugin_dir/"
cp "$plugin" "$demo/b-prefix/"

# The tools of the installation and of the -B folder are small scripts that
# note the command line they were started with and then become the host's
# tool; exec keeps the process, so the plug-in's record names the same
# process id.
runs=$demo/tool-runs.txt
recording_tool() {
  local tool=$1 place=$2 real
  real=$(command -v "$tool")
  cat >"$place/$tool" <<EOF
#!/bin/sh
{ printf '%s:' "\$\$"; printf ' %s' "\$0" "\$@"; printf '\n'; } >>'$runs'
exec '$real' "\$@"
EOF
  chmod +x "$place/$tool"
}
for tool in ar nm ranlib; do
  recording_tool "$tool" "$staged_tool_dir"
  recording_tool "$tool" "$demo/b-prefix"
done

cd "$demo/work"
printf 'int demo_add(int a, int b) { return a + b; }\n' > add.c
printf 'int demo_scale = 3;\nint demo_mul(int a) { return a * demo_scale; }\n' > mul.c
cc -c add.c mul.c

# The fixture plug-in writes a line each time a tool loads it, with the
# process id.
export WEFT_FIXTURE_RECORD=$demo/plugin-loads.txt
: >"$WEFT_FIXTURE_RECORD"
run() { printf '\n$ %s\n' "$*"; "$@"; }

echo "Installation laid out in $stage"
run "$staged_bin/vorn-ar" rcs libdemo.a add.o mul.o
run "$staged_bin/vorn-ar" t libdemo.a
run "$staged_bin/vorn-ar" xv libdemo.a mul.o
run "$staged_bin/vorn-ranlib" libdemo.a
run "$staged_bin/vorn-nm" libdemo.a
run "$staged_bin/vorn-nm" -B "$demo/b-prefix" -g libdemo.a

printf '\nEach run of the tool, with the command line the front-end started it with:\n'
while IFS= read -r line; do
  pid=${line%%:*}
  loads=$(grep -c "^loaded by $pid: " "$WEFT_FIXTURE_RECORD" || true)
  case $loads in
    0) loaded="did not load the plug-in" ;;
    1) loaded="loaded the plug-in once" ;;
    *) loaded="loaded the plug-in $loads times, once for each member it read" ;;
  esac
  printf '\n  %s\n    (%s)\n' "${line#*: }" "$loaded"
done < <(sed "s|$stage|<installed>|g; s|$demo|<demo>|g" "$runs")
cat <<'EOF'

ar t and ar x read the archive's member table and copy members out without
the plug-in; ar s, ranlib and nm read each member's symbols and load the
plug-in for every member they read.
EOF
