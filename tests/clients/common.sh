# SPDX-License-Identifier: BSD-2-Clause
# Helpers shared by the client build tests; sourced, not run.

# The exit status CTest counts as a skipped test.
SKIP=77
# have_tool and require_tool, which VORN_REQUIRE_TEST_TOOLS makes strict.
. "$(dirname "${BASH_SOURCE[0]}")/../common/tools.sh"

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

skip() {
  printf 'SKIP: %s\n' "$*"
  exit "$SKIP"
}

# require program...: skips the test when a program the client needs is not
# installed (fails it under VORN_REQUIRE_TEST_TOOLS).
require() {
  require_tool "$@"
}

# A temporary folder of the test's own, removed however the test ends.  The
# variables of a surrounding make or CMake build are dropped, so that the
# client builds only what the test asks for.
make_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-clients.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES GNUMAKEFLAGS CMAKE_GENERATOR \
    CMAKE_BUILD_PARALLEL_LEVEL DESTDIR CFLAGS CPPFLAGS LDFLAGS LIBS CONFIG_SHELL BASH_ENV \
    WEFT_FIXTURE_RECORD
}

# stage_installation bindir libdir libexecdir tooldir target version
#     plugin-name fixture-plugin program...: lays out a moved installation
# in $work/stage with the configured folders, each given relative to the
# prefix: the front-ends in the bin folder, the versioned library folder as
# real folders (the front-ends climb through it to the target's tool
# folder), the host's tools linked into the tool folder and the fixture
# plug-in in the versioned libexec folder.  Sets stage, staged_bin,
# staged_tool_dir and staged_plugin.  Folders that do not all lie below the
# prefix cannot be laid out again elsewhere, and the test skips.
stage_installation() {
  local bindir=$1 libdir=$2 libexecdir=$3 tooldir=$4 target=$5 version=$6 plugin_name=$7 fixture=$8
  local program tool dir
  shift 8
  for dir in "$bindir" "$libdir" "$libexecdir" "$tooldir"; do
    case $dir in
      /* | ../* | ..) skip "the configured folder $dir does not lie below the installation prefix" ;;
    esac
  done
  stage=$work/stage
  staged_bin=$stage/$bindir
  staged_tool_dir=$stage/$tooldir
  staged_plugin=$stage/$libexecdir/$target/$version/$plugin_name
  mkdir -p "$staged_bin" "$stage/$libdir/$target/$version" "$staged_tool_dir" "$(dirname "$staged_plugin")"
  for program in "$@"; do
    cp "$program" "$staged_bin/"
  done
  for tool in ar nm ranlib; do
    ln -s "$(command -v "$tool")" "$staged_tool_dir/$tool"
  done
  cp "$fixture" "$staged_plugin"
}

# front_end_runs file: the runs of the staged front-ends that a build log
# names, one a line as "<tool> <the tool's arguments>", where the arguments
# are the ones the front-end hands on (vorn-ar puts "-" before a first
# argument that starts with neither "-" nor "@").  A run's words end at the
# first shell operator; the clients' file names hold no blanks or quotes, so
# splitting at blanks is exact.
front_end_runs() {
  awk -v front_end="$staged_bin/vorn-" '
    {
      line = $0
      while ((at = index(line, front_end)) > 0) {
        line = substr(line, at + length(front_end))
        count = split(line, word, /[ \t]+/)
        run = word[1]
        for (i = 2; i <= count; i++) {
          if (word[i] == "" || word[i] ~ /^([0-9]*[<>]|&|\||;|\))/)
            break
          if (i == 2 && word[1] == "ar" && word[i] !~ /^[-@]/)
            word[i] = "-" word[i]
          run = run " " word[i]
        }
        print run
      }
    }' "$1" | LC_ALL=C sort
}

# loaded_runs file: the tool runs that loaded the plug-in, from its record,
# one a line as "<tool> <arguments after the plug-in's path>".  A run may
# load it more than once, with the same line (process id included) each
# time, which makes it one run.  Every run must be a tool of the staged
# installation given the staged plug-in.
loaded_runs() {
  local record=$1 pid tool flag plugin args
  [ -f "$record" ] || return 0
  local tool_dir plugin_file
  tool_dir=$(readlink -f "$staged_tool_dir")
  plugin_file=$(readlink -f "$staged_plugin")
  sort -u "$record" | while read -r _ _ pid tool flag plugin args; do
    [ "$flag" = --plugin ] || fail "a tool loaded the plug-in without --plugin: $pid $tool $flag"
    [ "$(readlink -f "$(dirname "$tool")")" = "$tool_dir" ] \
      || fail "a tool outside the staged installation loaded the plug-in: $tool"
    [ "$(readlink -f "$plugin")" = "$plugin_file" ] || fail "a tool was given another plug-in: $plugin"
    printf '%s%s\n' "$(basename "$tool")" "${args:+ $args}"
  done | LC_ALL=C sort
}

# expect_every_run_loaded log record: the runs of the front-ends that the
# build's log shows and the runs that loaded the plug-in are the same, one
# for one.  A run the log shows that did not load it, and a load that no
# logged run explains, both fail.
expect_every_run_loaded() {
  local log=$1 record=$2 ran loaded
  ran=$(front_end_runs "$log")
  loaded=$(loaded_runs "$record")
  [ -n "$ran" ] || fail "the build ran no front-end ($log)"
  if [ "$ran" != "$loaded" ]; then
    diff <(printf '%s\n' "$ran") <(printf '%s\n' "$loaded") >&2 || true
    fail "the front-end runs of the build (<) and the runs that loaded the plug-in (>) differ"
  fi
  expect_tools_ran "$ran" ar ranlib nm
}

# expect_configure_runs_loaded runs-log record: configure's probes also run
# a tool with options alone (a version or help probe), which opens no file
# and so has no reason to load the plug-in, and libtool runs its response
# file probe a second time after removing the object the list names, to see
# it fail.  So here every load must come from a run the trace shows, and
# every command line that names a file must have loaded the plug-in at least
# once.
expect_configure_runs_loaded() {
  local ran loaded run missing=()
  ran=$(front_end_runs "$1")
  loaded=$(loaded_runs "$2")
  [ -n "$loaded" ] || fail "no configure check loaded the plug-in"
  if [ -n "$(LC_ALL=C comm -13 <(printf '%s\n' "$ran") <(printf '%s\n' "$loaded"))" ]; then
    diff <(printf '%s\n' "$ran") <(printf '%s\n' "$loaded") >&2 || true
    fail "configure's runs of the front-ends (<) do not explain the loads of the plug-in (>)"
  fi
  while read -r run; do
    [[ " ${run#* }" == *" "[!-]* ]] || continue
    grep -qxF "$run" <<<"$loaded" || missing+=("$run")
  done < <(printf '%s\n' "$ran" | LC_ALL=C sort -u)
  [ ${#missing[@]} = 0 ] || fail "configure ran these without loading the plug-in: $(printf '[%s] ' "${missing[@]}")"
  expect_tools_ran "$loaded" ar nm
}

# expect_tools_ran runs tool...: each tool is among the runs.
expect_tools_ran() {
  local runs=$1 tool
  shift
  for tool in "$@"; do
    grep -q "^$tool\( \|$\)" <<<"$runs" || fail "the build never ran vorn-$tool: $runs"
  done
}

# expect_client_built program symbols archive: the program runs and prints
# what the library computes, the symbol list made by the build names the
# library's functions, and the archive has an index of them.
expect_client_built() {
  local program=$1 symbols=$2 archive=$3 output symbol index
  [ -x "$program" ] || fail "the build made no program $program"
  output=$("$program") || fail "$program exited with status $?"
  [ "$output" = "calc: 2+3=5 2*3=6" ] || fail "$program printed: $output"
  [ -f "$symbols" ] || fail "the build made no symbol list $symbols"
  index=$(nm -s --plugin "$staged_plugin" "$archive") || fail "nm cannot read $archive"
  for symbol in add mul name; do
    grep -Eq "^[0-9a-f]+ T calc_$symbol\$" "$symbols" || fail "calc_$symbol missing from $symbols: $(cat "$symbols")"
    grep -qx "calc_$symbol in $symbol.*\.o" <<<"$index" || fail "the index of $archive lacks calc_$symbol: $index"
  done
}

# expect_same_as_tools front-end-folder tool-prefix object...: the
# front-ends in the folder archive, index, list and extract the objects
# exactly as the tools they run do when called directly with the same
# --plugin: the same exit status, output, loads of the plug-in and archives,
# byte for byte.  The tools must be the ones named <tool-prefix>ar (nm,
# ranlib) along PATH, given the staged plug-in.
expect_same_as_tools() {
  local bin=$1 tool_prefix=$2 object step number=0 tool args direct_args side status tool_path='' plugin
  shift 2
  local compare=$work/compare
  mkdir -p "$compare/front-end" "$compare/direct"
  for object in "$@"; do
    cp "$object" "$compare/front-end/"
    cp "$object" "$compare/direct/"
  done
  local objects
  objects=$(cd "$compare/direct" && echo *.o)
  # Each step: the tool and its arguments, words without blanks.
  local steps=(
    "ar rc libcalc.a $objects"
    "ranlib libcalc.a"
    "ar rcs libindexed.a $objects"
    "ar t libcalc.a"
    "nm libcalc.a"
    "nm -g --defined-only -s libindexed.a"
    "ar x libindexed.a"
    "ranlib absent.a"
  )
  for step in "${steps[@]}"; do
    number=$((number + 1))
    read -r tool args <<<"$step"
    status=0
    (cd "$compare/front-end" && WEFT_FIXTURE_RECORD=$compare/$number.front-end.loads "$bin/vorn-$tool" $args \
      >"$compare/$number.front-end.out" 2>"$compare/$number.front-end.err") || status=$?
    echo "$status" >"$compare/$number.front-end.status"
    # The paths the front-ends hand on, from the first run that loaded the
    # plug-in; the direct calls use them, so that even the tool's messages,
    # which name it, are the same.
    if [ -z "$tool_path" ]; then
      [ -s "$compare/$number.front-end.loads" ] || fail "vorn-$step did not load the plug-in"
      read -r _ _ _ tool_path _ plugin _ <"$compare/$number.front-end.loads"
      [ "$tool_path" = "$(command -v "$tool_prefix$tool")" ] \
        || fail "vorn-$tool ran $tool_path, not $tool_prefix$tool along PATH ($(command -v "$tool_prefix$tool"))"
      [ "$(readlink -f "$plugin")" = "$(readlink -f "$staged_plugin")" ] \
        || fail "vorn-$tool was given the plug-in $plugin, not $staged_plugin"
    fi
    direct_args=$args
    [ "$tool" != ar ] || direct_args=-$args
    status=0
    (cd "$compare/direct" && WEFT_FIXTURE_RECORD=$compare/$number.direct.loads \
      "$(dirname "$tool_path")/$tool_prefix$tool" --plugin "$plugin" $direct_args \
      >"$compare/$number.direct.out" 2>"$compare/$number.direct.err") || status=$?
    echo "$status" >"$compare/$number.direct.status"
    for side in status out err; do
      cmp -s "$compare/$number.front-end.$side" "$compare/$number.direct.$side" \
        || fail "vorn-$step: the $side differs from the tool's: $(cat "$compare/$number.front-end.$side") / $(cat "$compare/$number.direct.$side")"
    done
    for side in front-end direct; do
      [ ! -f "$compare/$number.$side.loads" ] || sed -i 's/^loaded by [0-9]*: //' "$compare/$number.$side.loads"
    done
    [ "$(cat "$compare/$number.front-end.loads" 2>/dev/null)" = "$(cat "$compare/$number.direct.loads" 2>/dev/null)" ] \
      || fail "vorn-$step: the loads of the plug-in differ from the tool's"
  done
  diff -r "$compare/front-end" "$compare/direct" >&2 || fail "the front-ends' folder differs from the tools'"
  # What the comparison rests on: the index lists the objects' symbols, and
  # the runs that read symbols loaded the plug-in.
  grep -q "^[0-9a-f]* T " "$compare/5.direct.out" || fail "nm listed no symbol: $(cat "$compare/5.direct.out")"
  grep -q "^Archive index:" "$compare/6.direct.out" || fail "the archive has no index: $(cat "$compare/6.direct.out")"
  [ -s "$compare/1.direct.loads" ] && [ -s "$compare/2.direct.loads" ] && [ -s "$compare/5.direct.loads" ] \
    || fail "the tools did not load the plug-in"
  [ "$(cat "$compare/8.direct.status")" != 0 ] || fail "ranlib of a missing archive succeeded"
}
