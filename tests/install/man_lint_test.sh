#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks the configured manual pages, under the plain and the prefixed
# names: the formatter (and the linter, where one is installed) has
# nothing to say about them, every placeholder was filled in, and each page
# has the sections of a section 1 page, in order.
#
# Usage: man_lint_test.sh page...
set -euo pipefail
. "$(dirname "$0")/common.sh"
command -v groff >/dev/null 2>&1 || { echo "SKIP: groff is not installed"; exit "$SKIP"; }

sections=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO")
for page in "$@"; do
  [ -f "$page" ] || fail "$page does not exist"
  # Once as printed and once as a terminal shows it, where lines are
  # shorter and long paths may not fit.
  for device in ps utf8; do
    report=$(LC_ALL=C groff -man -ww -z -T"$device" "$page" 2>&1) || fail "groff failed on $page: $report"
    [ -z "$report" ] || fail "groff -T$device on $page: $report"
  done
  if command -v mandoc >/dev/null 2>&1; then
    report=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint on $page: $report"
    [ -z "$report" ] || fail "mandoc -Tlint on $page: $report"
  fi
  if grep -n '@[A-Za-z_]*@' "$page"; then
    fail "$page keeps a placeholder"
  fi
  found=$(sed -n 's/^\.SH  *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$page")
  expected=$(printf '%s\n' "${sections[@]}")
  [ "$found" = "$expected" ] || fail "$page has the sections [$(echo $found)], expected [$(echo $expected)]"
  # A target-prefixed page keeps the title of the plain one.
  name=vorn-$(basename "$page" .1 | sed 's/.*vorn-//')
  grep -qx "\\.TH ${name^^} 1 .*" "$page" || fail "$page lacks the title line of $name(1)"
  grep -q '^\.BR ar (1)' "$page" && grep -q '^\.BR nm (1)' "$page" || fail "$page does not refer to ar(1) and nm(1)"
done
