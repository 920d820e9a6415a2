#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Configures, builds and runs the whole test suite with the address and
# undefined-behaviour sanitizers; any report fails the run.
# Usage: scripts/sanitize.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:-$root/build-asan}
# Unoptimised, which builds in a fraction of the time and reports as well.
vorn_configure "$build" sanitized
cmake --build "$build" --parallel

# The allocation tests ask for sizes no allocator can serve and expect the
# C library's answer, a null pointer, rather than the sanitizer's abort.
# The front-ends that the driver tests start, each with an environment of
# the test's choosing, are given these settings with the leak check off
# (program_environment in tests/common/process.h says why).
export ASAN_OPTIONS=allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$root/tests/memcheck/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1

# Tests that cannot hold in a sanitized build, whatever the code does:
# - the programs need the sanitizers' run-time libraries besides the C library;
# - a preloaded allocator cannot stand before the sanitizer's own;
# - a refused request of SIZE_MAX bytes makes the sanitizer print a warning
#   line of its own, and these tests compare standard error exactly.
excluded=(
  LinkageTest.ProgramsNeedOnlyTheCLibrary
  AllocFailureTest.EveryAllocationOfARunMayFail
  AllocFailureTest.ARunThatAllocatedNothingReportsATotalNearZero
  AllocationCountTest.DoesNotGrowWithPathOrArguments
  RunTextsTest.AllocationCountLongestFormsFitTheirRooms
  AllocDeathTest.FailedRequestReportsItsSizeAndExitsWithOne
  AllocDeathTest.ProgramNameIsFollowedByASeparatorOnlyWhenNotEmpty
  AllocDeathTest.TotalIsMeasuredFromTheHeapStartWhenNoBreakWasRecorded
  AllocDeathTest.TotalIsMeasuredFromTheBreakRecordedByTheFirstNaming
  AllocDeathTest.TotalIsZeroWithoutABaseBelowTheBreak
  AllocDeathTest.CleanupHookRunsOnceBeforeExit
)
pattern="^($(IFS='|'; echo "${excluded[*]}"))\$"
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" -E "$pattern"
