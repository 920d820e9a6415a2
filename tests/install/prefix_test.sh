#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the programs for the prefix /opt/x (with the given library folder),
# installs them into a DESTDIR and lays a plug-in and a fake tool into the
# installation.  Then, in a mount namespace of its own where that DESTDIR
# tree is mounted at /opt/x, runs each installed front-end: it must find the
# plug-in and the tool through the configured folders themselves, with no
# relocation, which the paths handed to the tool show; so must each by its
# target-prefixed name.
#
# Usage: prefix_test.sh source-dir cmake generator c-compiler c++-compiler
#            werror target version plugin-name fake-tool fixture-plugin
#            libdir expected-tooldir-up
#        prefix_test.sh inside stage out target   (run by the test itself)
set -euo pipefail
. "$(dirname "$0")/common.sh"
prefix=/opt/x

# Inside the namespace: a tmpfs hides the host's /opt, and the installation
# appears at the prefix it was configured for.
if [ "${1:-}" = inside ]; then
  stage=$2 out=$3 target=$4
  mount -t tmpfs vorn-test /opt
  mkdir "$prefix"
  mount --bind "$stage$prefix" "$prefix"
  cd "$out"
  run() {
    local name=$1
    shift
    status=0
    FAKE_TOOL_RECORD=$out/$name.record "$prefix/bin/$name" "$@" 2>"$out/$name.stderr" || status=$?
    echo "$status" >"$out/$name.status"
  }
  export PATH=/usr/bin:/bin
  unset VORN_EXEC_PREFIX
  for name in vorn-ar "$target-vorn-ar"; do run "$name" rcs libx.a x.o; done
  for name in vorn-nm "$target-vorn-nm"; do run "$name" -g libx.a; done
  for name in vorn-ranlib "$target-vorn-ranlib"; do run "$name" libx.a; done
  exit 0
fi

source_dir=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 werror=$6 target=$7 version=$8 plugin_name=$9
fake_tool=${10} fixture_plugin=${11} libdir=${12} expected_up=${13}

# Only a machine that refuses private mount namespaces skips the test, or
# one without /opt, which only root may make.
opt_made=0
if [ ! -d /opt ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: there is no /opt, and only root may make it"; exit "$SKIP"; }
  mkdir /opt && opt_made=1
fi
if ! private_mount_namespace sh -c 'mount -t tmpfs vorn-probe /opt' 2>/dev/null; then
  [ "$opt_made" = 0 ] || rmdir /opt
  echo "SKIP: private mount namespaces are not permitted here"
  exit "$SKIP"
fi
make_work_dir
trap 'rm -rf "$work"; [ "$opt_made" = 0 ] || rmdir /opt' EXIT

build=$work/build
nested_build "$build" prefix -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" \
  -DCONFIG_TARGET="$target" -DCONFIG_VERSION="$version" -DCONFIG_PLUGIN_NAME="$plugin_name"

header=$build/generated/vorn_config.h
expect_config "$header" CONFIG_BINDIR "$prefix/bin/"
expect_config "$header" CONFIG_LIBDIR "$prefix/$libdir/vorn/"
expect_config "$header" CONFIG_LIBEXECDIR "$prefix/libexec/vorn/"
expect_config "$header" CONFIG_TOOLDIR_UP "$expected_up"

stage=$work/stage
DESTDIR=$stage "$cmake" --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "installing failed"; }
programs=(vorn-ar vorn-nm vorn-ranlib)
mapfile -t expected < <(suite_folder_entries "$prefix/$libdir/vorn" "$prefix/libexec/vorn" "$target" "$version" "$cc")
for name in "${programs[@]}"; do
  expected+=("$prefix/bin/$name" "$prefix/share/man/man1/$name.1.gz")
  expected+=("$prefix/bin/$target-$name" "$prefix/share/man/man1/$target-$name.1.gz")
done
expect_tree "$stage" "${expected[@]}"

# What the suite itself would install: the plug-in in its libexec folder and
# the tools in the target's tool folder, each only there.
lay_out_suite "$stage$prefix/libexec/vorn/$target/$version/$plugin_name" "$stage$prefix/$target/bin"

out=$work/out
mkdir "$out"
private_mount_namespace bash "$0" inside "$stage" "$out" "$target" || fail "the run inside the mount namespace failed"

# Relocation would have spelled the folders from the program's own folder
# (/opt/x/bin/../...); the configured ones appear as they are.
tooldir=$prefix/$libdir/vorn/$target/$version/$expected_up$target/bin
plugin=$prefix/libexec/vorn/$target/$version/$plugin_name
# The target-prefixed names are links to the programs, which resolve to the
# configured folder as well.
for name in "${programs[@]}"; do
  for each in "$name" "$target-$name"; do
    [ ! -s "$out/$each.stderr" ] || fail "$each wrote: $(cat "$out/$each.stderr")"
    expect_status "$out/$each.status" 0
  done
done
for name in vorn-ar "$target-vorn-ar"; do
  expect_record "$out/$name.record" "$tooldir/ar" --plugin "$plugin" -rcs libx.a x.o
done
for name in vorn-nm "$target-vorn-nm"; do
  expect_record "$out/$name.record" "$tooldir/nm" --plugin "$plugin" -g libx.a
done
for name in vorn-ranlib "$target-vorn-ranlib"; do
  expect_record "$out/$name.record" "$tooldir/ranlib" --plugin "$plugin" libx.a
done
