# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the shell tests and their helpers.  A test that looks for a
# tool, and would skip or take a lesser branch without it, asks here.  With
# VORN_REQUIRE_TEST_TOOLS set to a value other than 0 (CI sets it to 1), a
# missing tool fails the test instead, and the failure names the tool; a
# skip for the platform, the emulator or the user's rights stays a skip.

# tools_required: whether VORN_REQUIRE_TEST_TOOLS asks for every tool.
tools_required() {
  [ -n "${VORN_REQUIRE_TEST_TOOLS:-}" ] && [ "$VORN_REQUIRE_TEST_TOOLS" != 0 ]
}

# have_tool program: whether the program is installed (found along PATH,
# or, given as a path, executable there).  A missing one ends the test as
# failed when tools are required, so call it from the test's own shell,
# not from a subshell.
have_tool() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if tools_required; then
    printf 'FAIL: %s is not installed, and VORN_REQUIRE_TEST_TOOLS is set\n' "$1" >&2
    exit 1
  fi
  return 1
}

# require_tool program...: skips the test (status 77) unless each program
# is installed; fails it when tools are required.
require_tool() {
  local program
  for program in "$@"; do
    have_tool "$program" || { printf 'SKIP: %s is not installed\n' "$program"; exit 77; }
  done
}

# require_gold_plugin: LLVM's gold plug-in, LLVMgold.so, as clang finds it
# (Debian's llvm-<version>-linker-tools), its real path in gold_plugin;
# skips the test without clang or the plug-in, or fails it when tools are
# required.
require_gold_plugin() {
  require_tool clang
  gold_plugin=$(clang -print-file-name=LLVMgold.so)
  if [ ! -f "$gold_plugin" ]; then
    if tools_required; then
      printf 'FAIL: LLVMgold.so (llvm-<version>-linker-tools) is not installed, and VORN_REQUIRE_TEST_TOOLS is set\n' >&2
      exit 1
    fi
    printf 'SKIP: LLVMgold.so (llvm-<version>-linker-tools) is not installed\n'
    exit 77
  fi
  gold_plugin=$(realpath "$gold_plugin")
}
