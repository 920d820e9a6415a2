#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks the configured manual pages, under the plain and the prefixed
# names: the formatter and the linter have nothing to say about them, no
# text line is longer than 80 bytes, every placeholder was filled in, the
# NAME line names the page's program, and each page has the sections of a
# section 1 page, in order.  Then the same for the pages of a nested
# configuration whose target's name is longer than a line, with a "." where
# the NAME line must be cut: its pages differ from the build's in the text
# filled in at build time alone.
#
# Usage: man_lint_test.sh source-dir cmake generator c-compiler c++-compiler page...
set -euo pipefail
. "$(dirname "$0")/common.sh"
source_dir=$1 cmake=$2 generator=$3 cc=$4 cxx=$5
shift 5
require_tool groff
mandoc=no
! have_tool mandoc || mandoc=yes

sections=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO")
# lint page groff-option...: every check of one page.
lint() {
  local page=$1 device report long text name
  shift
  [ -f "$page" ] || fail "$page does not exist"
  # Once as printed and once as a terminal shows it, where lines are
  # shorter and long paths may not fit.
  for device in ps utf8; do
    report=$(LC_ALL=C groff -man -ww "$@" -z -T"$device" "$page" 2>&1) || fail "groff failed on $page: $report"
    [ -z "$report" ] || fail "groff -T$device on $page: $report"
  done
  if [ "$mandoc" = yes ]; then
    report=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint on $page: $report"
    [ -z "$report" ] || fail "mandoc -Tlint on $page: $report"
  fi
  # Text lines, outside the examples that keep their lines as written.
  long=$(LC_ALL=C awk '/^\.(EX|nf)( |$)/ { kept = 1 } /^\.(EE|fi)( |$)/ { kept = 0 }
    !kept && !/^[.\047]/ && length($0) > 80 { print FILENAME ":" FNR ": " length($0) " bytes" }' "$page")
  [ -z "$long" ] || fail "text lines longer than 80 bytes: $long"
  if grep -n '@[A-Za-z_]*@' "$page"; then
    fail "$page keeps a placeholder"
  fi
  text=$(cat "$page")
  name=$(basename "$page" .1)
  [ "$(page_name_line "$text")" = "$name \\-" ] || fail "$page: the NAME line is [$(page_name_line "$text")]"
  found=$(sed -n 's/^\.SH  *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$page")
  expected=$(printf '%s\n' "${sections[@]}")
  [ "$found" = "$expected" ] || fail "$page has the sections [$(echo $found)], expected [$(echo $expected)]"
  # A target-prefixed page keeps the title of the plain one.
  name=vorn-${name##*vorn-}
  grep -qx "\\.TH ${name^^} 1 .*" "$page" || fail "$page lacks the title line of $name(1)"
  grep -q '^\.BR ar (1)' "$page" && grep -q '^\.BR nm (1)' "$page" || fail "$page does not refer to ar(1) and nm(1)"
}

for page in "$@"; do
  lint "$page"
done
[ "$mandoc" = yes ] || echo "mandoc is not installed: the pages were not linted by it"

# A target whose prefixed names fill more than a line, with a "." as the
# first byte of the NAME line's second piece.  groff cannot fill the lines
# around names that long evenly, so its warnings of that kind are left out.
make_work_dir
target=riscv64-unknown-vendor-whose-name-is-long-and-split-by-hyphens-into-words
while [ ${#target} -lt 76 ]; do target+=x; done
target+=.with-dots.freebsd14.0
build=$work/build
"$cmake" -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DVORN_BUILD_TESTS=OFF -DCONFIG_TARGET="$target" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "configuring for the target $target failed"; }
"$cmake" --build "$build" --target vorn_man_pages >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; fail "making the pages for the target $target failed"; }
for program in vorn-ar vorn-nm vorn-ranlib; do
  page=$build/man/$target-$program.1
  lint "$page" -Wbreak
  [[ $(sed -n '/^\.SH NAME$/{n;n;p;q}' "$page") == .* ]] \
    || fail "$page: the NAME line's second piece does not begin with the \".\" of the target"
done
