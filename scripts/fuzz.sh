#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the fuzz targets with clang and runs each for a bounded time over a
# copy of its seed corpus; a crash, a leak, a sanitizer report or a failed
# check in any target fails the run, and the input that caused it is kept.
# Usage: scripts/fuzz.sh [build-dir] [seconds-per-target]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:-$root/build-fuzz}
seconds=${2:-20}
targets=(prefix_list split_path relocate arguments)

vorn_configure "$build" fuzz
cmake --build "$build" --parallel

# Every seed once, then the bounded runs.
ctest --test-dir "$build" --output-on-failure -L fuzz

work=$build/fuzz-work
rm -rf "$work"
mkdir -p "$work"
failed=()
for name in "${targets[@]}"; do
  # The targets change into a scratch tree of their own, made under TMPDIR,
  # so every path given to them is absolute.
  corpus=$work/$name/corpus
  mkdir -p "$corpus" "$work/$name/tmp" "$work/$name/artifacts"
  cp "$root/tests/fuzz/corpus/$name/"* "$corpus/"
  echo "== $name: ${seconds}s"
  if TMPDIR=$work/$name/tmp "$build/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -max_len=1024 \
       -artifact_prefix="$work/$name/artifacts/" "$corpus" >"$work/$name/log" 2>&1; then
    grep "^Done" "$work/$name/log" || true
  else
    failed+=("$name")
    tail -n 60 "$work/$name/log"
    echo "$name failed; input kept in $work/$name/artifacts/"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran clean for ${seconds}s each"
