// SPDX-License-Identifier: BSD-2-Clause
// Named steps of a relayed stage's start and wait.  A build of the library
// made for the tests calls a hook of the tests' at each, which may hold the
// process there while a test sends it a signal; every other build compiles
// them to nothing.  The hook in the vfork child makes system calls alone.
#pragma once

#if VORN_TEST_STEPS
extern "C" void vorn_test_step(const char *step);
#define TEST_STEP(step) vorn_test_step(step)
#else
#define TEST_STEP(step) static_cast<void>(0)
#endif
