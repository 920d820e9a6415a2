#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Every tracked file says under which licence it may be copied: an SPDX line
# within its first three lines.  Data is exempt: the fuzz seeds, the README
# and the licence itself.  The manual pages say it in a comment.
# Usage: spdx_test.sh source-dir
set -euo pipefail
. "$(dirname "$0")/../common/tools.sh"
cd "$1"
require_tool git
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "SKIP: $1 is not a git checkout"
  exit 77
fi
exempt='^(tests/fuzz/corpus/|README\.md$|LICENSE$)'
missing=()
while IFS= read -r -d '' file; do
  [[ $file =~ $exempt ]] && continue
  [ -f "$file" ] || continue
  head -n 3 -- "$file" | grep -q 'SPDX-License-Identifier: BSD-2-Clause' || missing+=("$file")
done < <(git ls-files -z)
if [ ${#missing[@]} -gt 0 ]; then
  printf 'FAIL: no SPDX-License-Identifier line within the first three lines of:\n' >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
