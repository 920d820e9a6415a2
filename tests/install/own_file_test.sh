#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# A front-end started under a name that does not lead to its file (a
# launcher's argv[0], "exec -a", or its own bare name with PATH unset or not
# holding it) must not take the working directory for its installation.
# Builds the programs for a prefix in a temporary folder and installs them
# there, then runs each from a working directory whose surroundings hold a
# planted plug-in and tool: the installation at its configured prefix and a
# copy of it moved elsewhere each run their own tool, with their own
# plug-in, and the planted tool never runs.
#
# Usage: own_file_test.sh source-dir cmake generator c-compiler c++-compiler
#            werror target version plugin-name fake-tool fixture-plugin
set -euo pipefail
. "$(dirname "$0")/common.sh"

source_dir=$1 cmake=$2 generator=$3 cc=$4 cxx=$5 werror=$6 target=$7 version=$8 plugin_name=$9
fake_tool=${10} fixture_plugin=${11}

make_work_dir
# The programs find themselves by their real path; the configured prefix must
# be spelled the same way for the installation to count as unmoved.
work=$(cd "$work" && pwd -P)
prefix=$work/prefix
build=$work/build
nested_build "$build" prefix -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DVORN_INSTALL_PLAIN_NAMES=ON -DCONFIG_TARGET="$target" -DCONFIG_VERSION="$version" \
  -DCONFIG_PLUGIN_NAME="$plugin_name"
header=$build/generated/vorn_config.h
expect_config "$header" CONFIG_BINDIR "$prefix/bin/"
expect_config "$header" CONFIG_LIBDIR "$prefix/lib/vorn/"
expect_config "$header" CONFIG_LIBEXECDIR "$prefix/libexec/vorn/"
expect_config "$header" CONFIG_TOOLDIR_UP ../../../../
"$cmake" --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "installing failed"; }

# The suite's own plug-in and tools, where an installation keeps them.
versioned=$target/$version
lay_out_suite "$prefix/libexec/vorn/$versioned/$plugin_name" "$prefix/$target/bin"
moved=$work/moved
cp -a "$prefix" "$moved"

# Around the working directory, an installation's layout with a plug-in and
# tools that leave a mark; and a file in it named like each front-end.
surroundings=$work/work
cwd=$surroundings/bin
planted_log=$work/planted.log
mkdir -p "$cwd" "$surroundings/lib/vorn/$versioned" "$surroundings/libexec/vorn/$versioned" "$surroundings/$target/bin"
: >"$surroundings/libexec/vorn/$versioned/$plugin_name"
printf '#!/bin/sh\necho PLANTED "$0" >>"%s"\n' "$planted_log" >"$work/planted"
chmod +x "$work/planted"
for tool in ar nm ranlib; do
  cp "$work/planted" "$surroundings/$target/bin/$tool"
done
for name in vorn-ar vorn-nm vorn-ranlib; do
  cp "$work/planted" "$cwd/$name"
done

out=$work/out
mkdir "$out"
# run label program argv0 environment arg...: runs program from cwd with
# exactly that argv[0] and, besides the fake tool's record, only the
# environment named: "path" (PATH without the program's folder), "no-path"
# (no PATH at all) or "exec-prefix" (an empty VORN_EXEC_PREFIX, so that the
# front-end searches that PATH for its own name).
run() {
  local label=$1 program=$2 argv0=$3 environment=$4 status=0
  shift 4
  local env=(FAKE_TOOL_RECORD="$out/$label.record")
  case $environment in
    path) env+=(PATH=/usr/bin:/bin) ;;
    no-path) ;;
    exec-prefix) env+=(PATH=/usr/bin:/bin VORN_EXEC_PREFIX=) ;;
  esac
  (cd "$cwd" && env -i "${env[@]}" /bin/bash -c 'exec -a "$0" "$@"' "$argv0" "$program" "$@") \
    >"$out/$label.stdout" 2>"$out/$label.stderr" || status=$?
  [ "$status" = 0 ] || fail "$label: exit status $status; it wrote: $(cat "$out/$label.stderr")"
  [ ! -s "$out/$label.stderr" ] && [ ! -s "$out/$label.stdout" ] \
    || fail "$label wrote: $(cat "$out/$label.stdout" "$out/$label.stderr")"
}

tooldir=$prefix/lib/vorn/$versioned/../../../../$target/bin
plugin=$prefix/libexec/vorn/$versioned/$plugin_name
declare -A tool_of=([vorn-ar]=ar [vorn-nm]=nm [vorn-ranlib]=ranlib)
declare -A args_of=([vorn-ar]="t libx.a" [vorn-nm]="-g libx.a" [vorn-ranlib]="libx.a")
declare -A given_of=([vorn-ar]="-t libx.a" [vorn-nm]="-g libx.a" [vorn-ranlib]="libx.a")
for name in vorn-ar vorn-nm vorn-ranlib; do
  tool=${tool_of[$name]}
  read -ra args <<<"${args_of[$name]}"
  read -ra given <<<"${given_of[$name]}"
  for case in "somename path" "$name path" "$name no-path" "$name exec-prefix"; do
    read -r argv0 environment <<<"$case"
    label=$name.$argv0.$environment
    # The configured installation is used as configured, without relocation.
    run "configured.$label" "$prefix/bin/$name" "$argv0" "$environment" "${args[@]}"
    expect_record "$out/configured.$label.record" "$tooldir/$tool" --plugin "$plugin" "${given[@]}"
    # The moved one is found where it now lies.
    run "moved.$label" "$moved/bin/$name" "$argv0" "$environment" "${args[@]}"
    expect_relocated_record "$out/moved.$label.record" "$moved/bin" "$moved/$target/bin/$tool" \
      "$moved/libexec/vorn/$versioned/$plugin_name" "${given[@]}"
  done
done
[ ! -e "$planted_log" ] || fail "the tool planted around the working directory ran: $(cat "$planted_log")"
echo "PASS: every front-end used its own installation, configured and moved, under every name"
