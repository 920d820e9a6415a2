# Helpers shared by the client build tests; sourced, not run.

# The exit status CTest counts as a skipped test.
SKIP=77

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

skip() {
  printf 'SKIP: %s\n' "$*"
  exit "$SKIP"
}

# require program...: skips the test when a program the client needs is not
# installed.
require() {
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
  done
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

# stage_installation target version plugin-name fixture-plugin program...:
# lays out a moved installation in $work/stage: the front-ends in bin/, the
# versioned library folder as real folders (the front-ends climb through it
# to the target's tool folder), the host's tools linked into <target>/bin/
# and the fixture plug-in in the versioned libexec folder.  Sets stage,
# staged_tool_dir and staged_plugin.
stage_installation() {
  local target=$1 version=$2 plugin_name=$3 fixture=$4 program tool
  shift 4
  stage=$work/stage
  staged_tool_dir=$stage/$target/bin
  staged_plugin=$stage/libexec/vorn/$target/$version/$plugin_name
  mkdir -p "$stage/bin" "$stage/lib/vorn/$target/$version" "$staged_tool_dir" "$(dirname "$staged_plugin")"
  for program in "$@"; do
    cp "$program" "$stage/bin/"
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
  awk -v front_end="$stage/bin/vorn-" '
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
