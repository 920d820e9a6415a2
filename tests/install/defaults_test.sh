#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Configures one build folder again and again and checks the installation
# folders compiled into the front-ends after each step: the defaults follow
# the prefix and the library folder for as long as nobody sets them, and a
# value set by hand stays.
#
# Usage: defaults_test.sh source-dir cmake generator c-compiler c++-compiler
set -euo pipefail
. "$(dirname "$0")/common.sh"
source_dir=$1 cmake=$2 generator=$3 cc=$4 cxx=$5
make_work_dir
build=$work/build

# Each step: the options of that configure run, then the expected
# CONFIG_BINDIR, CONFIG_LIBDIR, CONFIG_LIBEXECDIR and CONFIG_TOOLDIR_UP.
steps=(
  "|/usr/local/bin/|/usr/local/lib/vorn/|/usr/local/libexec/vorn/|../../../../"
  "-DCMAKE_INSTALL_PREFIX=/opt/y|/opt/y/bin/|/opt/y/lib/vorn/|/opt/y/libexec/vorn/|../../../../"
  "-DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu|/opt/y/bin/|/opt/y/lib/x86_64-linux-gnu/vorn/|/opt/y/libexec/vorn/|../../../../../"
  "-DCONFIG_LIBEXECDIR=/srv/suite/libexec/|/opt/y/bin/|/opt/y/lib/x86_64-linux-gnu/vorn/|/srv/suite/libexec/|../../../../../"
  "-DCMAKE_INSTALL_PREFIX=/opt/z|/opt/z/bin/|/opt/z/lib/x86_64-linux-gnu/vorn/|/srv/suite/libexec/|../../../../../"
  "-DCONFIG_LIBDIR=/srv/suite/lib/vorn/|/opt/z/bin/|/srv/suite/lib/vorn/|/srv/suite/libexec/|../../../../../../opt/z/"
  "-DCONFIG_TOOLDIR_UP=../../../../|/opt/z/bin/|/srv/suite/lib/vorn/|/srv/suite/libexec/|../../../../"
  "-DCMAKE_INSTALL_PREFIX=/opt//w/ -UCONFIG_LIBDIR -DCMAKE_INSTALL_LIBDIR=lib|/opt/w/bin/|/opt/w/lib/vorn/|/srv/suite/libexec/|../../../../"
  "-DCMAKE_INSTALL_BINDIR=./tools/ -DCMAKE_INSTALL_LIBEXECDIR=/usr/lib/suite|/opt/w/tools/|/opt/w/lib/vorn/|/srv/suite/libexec/|../../../../"
  "-UCONFIG_LIBEXECDIR|/opt/w/tools/|/opt/w/lib/vorn/|/usr/lib/suite/vorn/|../../../../"
)
first=1
for step in "${steps[@]}"; do
  IFS='|' read -r options bindir libdir libexecdir up <<<"$step"
  args=()
  if [ "$first" = 1 ]; then
    args=(-G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVORN_BUILD_TESTS=OFF)
    first=0
  fi
  # shellcheck disable=SC2206
  args+=($options)
  "$cmake" -S "$source_dir" -B "$build" "${args[@]}" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configuring with [$options] failed"; }
  header=$build/generated/vorn_config.h
  for pair in "CONFIG_BINDIR=$bindir" "CONFIG_LIBDIR=$libdir" "CONFIG_LIBEXECDIR=$libexecdir" "CONFIG_TOOLDIR_UP=$up"; do
    ( expect_config "$header" "${pair%%=*}" "${pair#*=}" ) || fail "after configuring with [$options]"
  done
done
