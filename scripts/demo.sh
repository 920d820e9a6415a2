#!/usr/bin/env bash
# Builds vorn-ar and vorn-nm, lays out a relocatable installation in the
# build tree, and runs both front-ends from it on a small archive: once as
# installed (no options) and once with -B naming a folder of its own.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:-$root/build}
vorn_configure "$build" >/dev/null
cmake --build "$build" --parallel --target vorn-ar vorn-nm weft_fixture >/dev/null

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
target=$(cache CONFIG_TARGET)
version=$(cache CONFIG_VERSION)
plugin=$build/tests/fixture/$(cache CONFIG_PLUGIN_NAME)

demo=$build/demo
rm -rf "$demo"
stage=$demo/installed
mkdir -p "$stage/bin" "$stage/lib/vorn/$target/$version" "$stage/$target/bin" \
         "$stage/libexec/vorn/$target/$version" "$demo/work" "$demo/b-prefix"
cp "$build/vorn-ar" "$build/vorn-nm" "$stage/bin/"
cp "$plugin" "$stage/libexec/vorn/$target/$version/"
ln -s "$(command -v ar)" "$stage/$target/bin/ar"
ln -s "$(command -v nm)" "$stage/$target/bin/nm"
cp "$plugin" "$demo/b-prefix/"
ln -s "$(command -v ar)" "$demo/b-prefix/ar"
ln -s "$(command -v nm)" "$demo/b-prefix/nm"

cd "$demo/work"
printf 'int demo_add(int a, int b) { return a + b; }\n' > add.c
printf 'int demo_scale = 3;\nint demo_mul(int a) { return a * demo_scale; }\n' > mul.c
cc -c add.c mul.c

# The fixture plug-in writes a line each time a tool loads it, with the
# command line that the front-end built.
export WEFT_FIXTURE_RECORD=$demo/plugin-loads.txt
run() { printf '\n$ %s\n' "$*"; "$@"; }

echo "Installation laid out in $stage"
run "$stage/bin/vorn-ar" rcs libdemo.a add.o mul.o
run "$stage/bin/vorn-ar" t libdemo.a
run "$stage/bin/vorn-nm" libdemo.a
run "$stage/bin/vorn-nm" -B "$demo/b-prefix" -g libdemo.a

printf '\nWhat the plug-in saw (a line each time a tool loaded it):\n'
sed "s|$stage|<installed>|g; s|$demo|<demo>|g" "$WEFT_FIXTURE_RECORD"
