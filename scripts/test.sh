#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Configures, builds and runs every test, with warnings as errors.
# Usage: scripts/test.sh [build-dir [cmake-options...]]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:-$root/build}
shift $(($# > 0 ? 1 : 0))
vorn_configure "$build" -DVORN_WERROR=ON "$@"
cmake --build "$build" --parallel
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
