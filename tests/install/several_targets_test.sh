#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Two targets' front-ends in one prefix, as a packager installs them: each
# built with -DVORN_INSTALL_PLAIN_NAMES=OFF for a prefix of its own and
# installed, both, into another one, so that they run relocated.  The
# prefix then holds only the target-prefixed names, as the programs and
# pages themselves, each page naming its prefixed program, and each
# front-end runs its own target's tool with its own target's plug-in, as
# does each target's link in the one folder of links for PATH.
#
# Usage: several_targets_test.sh source-dir cmake generator c-compiler
#            c++-compiler werror target version plugin-name fake-tool
#            fixture-plugin
set -euo pipefail
. "$(dirname "$0")/common.sh"
source_dir=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 werror=$6 target=$7 version=$8 plugin_name=$9
fake_tool=${10} fixture_plugin=${11}
# A second target unlike the configured one.
other=aarch64-none-elf
[ "$target" != "$other" ] || other=riscv64-none-elf
make_work_dir
moved=$work/moved

expected=()
for t in "$target" "$other"; do
  build=$work/build-$t
  nested_build "$build" "$t" -DVORN_INSTALL_PLAIN_NAMES=OFF -DCMAKE_INSTALL_PREFIX=/opt/vorn-configured \
    -DCONFIG_TARGET="$t" -DCONFIG_VERSION="$version" -DCONFIG_PLUGIN_NAME="$plugin_name"
  "$cmake" --install "$build" --prefix "$moved" >"$work/install-$t.log" 2>&1 \
    || { cat "$work/install-$t.log"; fail "installing for $t failed"; }
  mapfile -t -O ${#expected[@]} expected < <(suite_folder_entries lib/vorn libexec/vorn "$t" "$version" "$cc")
  for program in vorn-ar vorn-nm vorn-ranlib; do
    expected+=("bin/$t-$program" "share/man/man1/$t-$program.1.gz")
  done
done
expect_tree "$moved" "${expected[@]}"
for t in "$target" "$other"; do
  for program in vorn-ar vorn-nm vorn-ranlib; do
    page=share/man/man1/$t-$program.1.gz
    for file in "bin/$t-$program" "$page"; do
      [ -f "$moved/$file" ] && [ ! -L "$moved/$file" ] || fail "$file is not a file of its own"
    done
    [ -x "$moved/bin/$t-$program" ] || fail "bin/$t-$program is not executable"
    gzip -dc "$moved/$page" | grep -q "^\.TH $(tr a-z A-Z <<<"$program") 1" || fail "$page is not the page of $program"
    expect_page_names "$moved/$page" "$t-$program"
  done
done

# Each target's plug-in and tools where its front-ends look, each tool a
# copy of its own so that the path it ran by tells the targets apart.
for t in "$target" "$other"; do
  mkdir -p "$moved/libexec/vorn/$t/$version" "$moved/$t/bin"
  cp "$fixture_plugin" "$moved/libexec/vorn/$t/$version/$plugin_name"
  for tool in ar nm ranlib; do
    cp "$fake_tool" "$moved/$t/bin/$tool"
  done
done
real_bin=$(readlink -f "$moved/bin")
mkdir "$work/run"
cd "$work/run"
for t in "$target" "$other"; do
  for tool in ar nm ranlib; do
    # By its name and by its link in the PATH folder both targets share.
    for program in "bin/$t-vorn-$tool" "lib/vorn/bin/$t-$tool"; do
      expect_relocated_run "$moved/$program" "$real_bin" "$moved/$t/bin/$tool" \
        "$moved/libexec/vorn/$t/$version/$plugin_name"
    done
  done
done
