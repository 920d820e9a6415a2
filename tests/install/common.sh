# SPDX-License-Identifier: BSD-2-Clause
# Helpers shared by the installation tests; sourced, not run.

# The exit status CTest counts as a skipped test.
SKIP=77
# have_tool and require_tool, which VORN_REQUIRE_TEST_TOOLS makes strict.
. "$(dirname "${BASH_SOURCE[0]}")/../common/tools.sh"

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# private_mount_namespace command...: runs the command in a mount namespace
# of its own, every mount in it private.  Root makes one directly; any other
# user enters a user namespace of its own first, in which it is root.
private_mount_namespace() {
  if [ "$(id -u)" = 0 ]; then
    unshare -m "$@"
  else
    unshare -r -m "$@"
  fi
}

# require_overlay_namespace: skips the test unless it may mount an overlay
# in a private mount namespace; after make_work_dir.
require_overlay_namespace() {
  mkdir -p "$work/probe/lower" "$work/probe/on"
  if ! private_mount_namespace sh -c "mount -t overlay vorn-probe -o lowerdir=$work/probe/lower:/usr $work/probe/on" \
       2>/dev/null; then
    echo "SKIP: private mount namespaces with overlays are not permitted here"
    exit "$SKIP"
  fi
}

# A temporary folder of the test's own, removed however the test ends.
make_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# expect_tree root path...: the tree below root holds exactly the given
# paths (relative to root, absolute form allowed) and the folders on the way
# to them.
expect_tree() {
  local root=$1 path expected actual
  shift
  expected=$(
    for path in "$@"; do
      path=${path#/}
      path=${path%/}
      while [ -n "$path" ] && [ "$path" != . ]; do
        printf '%s\n' "$path"
        path=$(dirname "$path")
      done
    done | LC_ALL=C sort -u)
  actual=$(cd "$root" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
  if [ "$expected" != "$actual" ]; then
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
    fail "the tree below $root differs from the expected one (< expected, > found)"
  fi
}

# page_name_line page-text: the first input line of the NAME section, its
# escaped newlines (a long name is cut by them) joined.
page_name_line() {
  sed -n '/^\.SH NAME$/{n;:join
/\\$/{N;s/\\\n//;b join
};p;q}' <<<"$1"
}

# expect_page_names page name: the compressed manual page names the
# program name in its NAME and SYNOPSIS sections, as installed.
expect_page_names() {
  local text name_line synopsis_line
  text=$(gzip -dc "$1") || fail "$1 is not a compressed page"
  name_line=$(page_name_line "$text")
  synopsis_line=$(sed -n '/^\.SH SYNOPSIS$/{n;p;q}' <<<"$text")
  [ "$name_line" = "$2 \\-" ] && [ "$synopsis_line" = ".B $2" ] \
    || fail "$1 does not name $2: NAME [$name_line], SYNOPSIS [$synopsis_line]"
}

# expect_normal_members what: the verbose, numeric listing of a tar stream
# on the standard input ("tar -tv --numeric-owner") has every member owned
# by root, folders and programs 0755 and other files 0644.
expect_normal_members() {
  local bad
  bad=$(awk '$2 != "0/0" || ($1 !~ /^(d|-)rwxr-xr-x$/ && $1 !~ /^-rw-r--r--$/ && $1 !~ /^l/)')
  [ -z "$bad" ] || fail "$1 has members not owned by root or of other modes: $bad"
}

# expect_config header name value: the generated configuration header gives
# the constant exactly that value.
expect_config() {
  local line
  line=$(grep -F "constexpr char $2[] = " "$1") || fail "$2 missing from $1"
  [ "$line" = "constexpr char $2[] = \"$3\";" ] || fail "expected $2 = \"$3\", found: $line"
}

# expect_record file arg...: the fake tool ran exactly once, with exactly
# these arguments (its record is the argument count, a newline, then every
# argument ended by a NUL).
expect_record() {
  local record=$1
  shift
  [ -f "$record" ] || fail "the tool did not run (no $record)"
  if ! cmp -s "$record" <(printf '%d\n' $#; printf '%s\0' "$@"); then
    printf 'expected:' >&2; printf ' [%s]' "$@" >&2; printf '\nfound:   ' >&2
    tail -n +2 "$record" | tr '\0' '\n' | sed 's/.*/[&]/' | tr '\n' ' ' >&2; echo >&2
    fail "the tool was run with other arguments ($record)"
  fi
}

# expect_status file status: the recorded exit status.
expect_status() {
  [ "$(cat "$1")" = "$2" ] || fail "exit status $(cat "$1"), expected $2 ($1)"
}

# expect_relocated_record file folder tool plugin arg...: the fake tool ran
# exactly once, as the file tool and given the file plugin, both named by
# paths spelled from the folder (the real folder of the front-end, so that
# relocation made them), and then exactly the given arguments.
expect_relocated_record() {
  local record=$1 folder=$2 tool=$3 plugin=$4 argv
  shift 4
  [ -f "$record" ] || fail "the tool did not run (no $record)"
  mapfile -d '' argv < <(tail -n +2 "$record")
  [ "$(head -n 1 "$record")" = $(($# + 3)) ] && [ ${#argv[@]} = $(($# + 3)) ] \
    || fail "the tool ran more than once or with another argument count: $(tr '\0' ' ' <"$record")"
  [[ ${argv[0]} == "$folder/"* ]] && [ "$(readlink -f "${argv[0]}")" = "$(readlink -f "$tool")" ] \
    || fail "the tool ran as ${argv[0]}, not as $tool spelled from $folder/"
  [ "${argv[1]}" = --plugin ] || fail "the tool's first argument is ${argv[1]}, not --plugin"
  [[ ${argv[2]} == "$folder/"* ]] && [ "$(readlink -f "${argv[2]}")" = "$(readlink -f "$plugin")" ] \
    || fail "the tool was given the plug-in ${argv[2]}, not $plugin spelled from $folder/"
  if [ "${argv[*]:3}" != "$*" ]; then
    fail "the tool was given [${argv[*]:3}] after the plug-in, expected [$*]"
  fi
}

# nested_build build log cmake-args...: configures and builds the programs
# alone in the folder build, with the compilers, generator and warning
# setting of the test's own build (the variables cmake, source_dir,
# generator, cc, cxx and werror), plus the given arguments.  The logs go to
# <log>-configure.log and <log>-build.log in the work folder, and are shown
# when a step fails.
nested_build() {
  local build=$1 log=$work/$2
  shift 2
  "$cmake" -S "$source_dir" -B "$build" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVORN_WERROR="$werror" -DVORN_BUILD_TESTS=OFF \
    "$@" >"$log-configure.log" 2>&1 || { cat "$log-configure.log"; fail "configuring $build ($*) failed"; }
  "$cmake" --build "$build" --parallel >"$log-build.log" 2>&1 || { cat "$log-build.log"; fail "building $build failed"; }
}

# suite_folder_entries libdir libexecdir target version cc: the files and
# links an installation puts into the suite's folders (given as configured
# or below a root, with or without their final "/"), one a line: the note
# in the versioned library folder and in the plug-in folder, and the links
# of the PATH folder <libdir>bin/: <target>-ar, -nm and -ranlib, and ar, nm
# and ranlib when the target is the host's own, as the C compiler cc
# names it.
suite_folder_entries() {
  local lib=${1%/} libexec=${2%/} target=$3 version=$4 cc=$5 tool
  printf '%s\n' "$lib/$target/$version/ABOUT" "$libexec/$target/$version/ABOUT"
  for tool in ar nm ranlib; do
    printf '%s\n' "$lib/bin/$target-$tool"
    [ "$target" != "$("$cc" -dumpmachine)" ] || printf '%s\n' "$lib/bin/$tool"
  done
}

# expect_path_links root libdir bindir host: each link of the PATH folder
# below root leads, within root, to the front-end of its tool and target in
# the bin folder (by its target-prefixed name, a link or the program
# itself): <target>-ar to <target>-vorn-ar, ar (nm, ranlib) to the host's.
expect_path_links() {
  local root=$1 links=$1${2%/}/bin bin=$1${3%/} host=$4 link name tool target
  for link in "$links"/*; do
    [ -L "$link" ] && [ -x "$link" ] || fail "$link is not a symbolic link to a program"
    name=${link##*/}
    tool=${name##*-}
    target=$host
    [ "$name" = "$tool" ] || target=${name%-*}
    [ "$(readlink -f "$link")" = "$(readlink -f "$bin/$target-vorn-$tool")" ] \
      || fail "$link leads to $(readlink -f "$link"), not to $bin/$target-vorn-$tool"
  done
}

# lay_out_suite plugin tooldir: what the compiler suite itself installs: the
# fixture plug-in (the variable fixture_plugin) as the file plugin, and the
# fake tool (fake_tool) as ar, nm and ranlib in tooldir.
lay_out_suite() {
  local tool
  mkdir -p "$(dirname "$1")" "$2"
  cp "$fixture_plugin" "$1"
  for tool in ar nm ranlib; do
    cp "$fake_tool" "$2/$tool"
  done
}

# expect_relocated_run program folder tool plugin: the front-end program,
# run as "program rcs libx.a x.o", succeeds silently and ran exactly the file
# tool with the file plugin, both spelled from folder, as relocation makes
# them (see expect_relocated_record); the archiver gets "-rcs".  Its record
# and standard error go to the work folder.
expect_relocated_run() {
  local program=$1 folder=$2 tool=$3 plugin=$4 name status=0 args=(rcs libx.a x.o)
  name=$(basename "$program")
  [ "${name##*-}" != ar ] || args=(-rcs libx.a x.o)
  env -u VORN_EXEC_PREFIX FAKE_TOOL_RECORD="$work/$name.record" "$program" rcs libx.a x.o \
    2>"$work/$name.stderr" || status=$?
  [ "$status" = 0 ] || fail "$name exited with status $status: $(cat "$work/$name.stderr")"
  ( expect_relocated_record "$work/$name.record" "$folder" "$tool" "$plugin" "${args[@]}" ) \
    || fail "run as $program"
}
