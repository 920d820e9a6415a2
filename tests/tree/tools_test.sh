#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The tests' check for the tools they look for (tests/common/tools.sh and
# tools.h).  A test's probe for a missing tool skips (status 77), or takes
# its lesser branch, and with VORN_REQUIRE_TEST_TOOLS set fails instead,
# naming the tool; an installed one passes either way.  No test probes for
# a tool past the helpers, so none can skip in CI for a missing one.
# Usage: tools_test.sh source-dir
set -euo pipefail
source_dir=$1
helper=$source_dir/tests/common/tools.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-tools.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# A tool that is there, and one that is nowhere: an empty folder first in
# PATH, with a name no folder along PATH holds.
missing=vorn-no-such-tool-$$
while command -v "$missing" >/dev/null 2>&1; do missing+=x; done
# case: VORN_REQUIRE_TEST_TOOLS (- for unset), the probe, the status, and
# what the output must hold.
cases=(
  "- require_tool:sh:$missing 77 SKIP: $missing is not installed"
  "0 require_tool:sh:$missing 77 SKIP: $missing is not installed"
  "1 require_tool:sh:$missing 1 FAIL: $missing is not installed, and VORN_REQUIRE_TEST_TOOLS is set"
  "yes require_tool:$missing 1 FAIL: $missing is not installed, and VORN_REQUIRE_TEST_TOOLS is set"
  "1 require_tool:sh 0 reached"
  "- have_tool:$missing 0 lesser branch"
  "1 have_tool:$missing 1 FAIL: $missing is not installed, and VORN_REQUIRE_TEST_TOOLS is set"
  "1 have_tool:sh 0 full branch"
)
for row in "${cases[@]}"; do
  read -r value probe status expected <<<"$row"
  call=${probe//:/ }
  script=". '$helper'
if [ ${call%% *} = have_tool ]; then
  if $call; then echo full branch; else echo lesser branch; fi
else
  $call
  echo reached
fi"
  environment=(-u VORN_REQUIRE_TEST_TOOLS)
  [ "$value" = - ] || environment=(VORN_REQUIRE_TEST_TOOLS="$value")
  actual=0
  out=$(env "${environment[@]}" bash -c "$script" 2>&1) || actual=$?
  [ "$actual" = "$status" ] || fail "[$row]: status $actual, expected $status ($out)"
  grep -qxF -- "$expected" <<<"$out" || fail "[$row]: the output [$out] lacks [$expected]"
done

# Probes past the helpers: a shell test that looks a program up itself and
# skips, or a C++ test that asks the shell whether a program is there.
probes=$(cd "$source_dir" && grep -rnE 'command -v[^|]*\|\|.*(SKIP|skip|exit 77)' --include='*.sh' tests | grep -v '^tests/common/tools\.sh:' || true)
probes+=$(cd "$source_dir" && grep -rn 'command -v' --include='*.cpp' --include='*.h' tests | sed '1s/^/\n/' || true)
[ -z "$probes" ] || fail "tests probe for tools past tests/common/tools.sh and tools.h: $probes"

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "${#cases[@]} probes for tools behave as VORN_REQUIRE_TEST_TOOLS asks"
