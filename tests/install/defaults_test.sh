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

# The library folder of a build for /usr follows one rule for a native and
# a cross build alike: the multiarch folder of the machine the programs run
# on, as dpkg-architecture names the C compiler's machine, below which the
# suite's folder is vorn/.  Without dpkg-architecture, plain lib/.
if command -v dpkg-architecture >/dev/null 2>&1; then
  # The build machine's own compilers, named, whatever the suite itself
  # was built with (a cross build's suite has a cross compiler as cc).
  builds=("native|-DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++")
  # riscv64's cross compilers, as its toolchain file finds them.
  cross_cc=$(compgen -G '/usr/bin/riscv64-linux-gnu-*cc' | sort | head -n 1) || true
  if have_tool "${cross_cc:-riscv64-linux-gnu-cc}"; then
    builds+=("riscv64|-DCMAKE_TOOLCHAIN_FILE=$source_dir/cmake/toolchains/riscv64-linux-gnu.cmake")
  fi
  for row in "${builds[@]}"; do
    IFS='|' read -r label options <<<"$row"
    build=$work/build-usr-$label
    # shellcheck disable=SC2086
    "$cmake" -S "$source_dir" -B "$build" -G "$generator" -DVORN_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
      $options >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring for /usr ($label) failed"; }
    # The machine of the C compiler the build itself took.
    compiler=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake)
    machine=$("$compiler" -dumpmachine)
    multiarch=$(dpkg-architecture -f -t"$machine" -qDEB_HOST_MULTIARCH 2>/dev/null)
    ( expect_config "$build/generated/vorn_config.h" CONFIG_LIBDIR "/usr/lib/$multiarch/vorn/" ) \
      || fail "the library folder of a build for /usr with $compiler ($machine)"
  done
fi
