# SPDX-License-Identifier: BSD-2-Clause
# A build for 32-bit ARM Linux with hardware floating point (Debian's
# armhf) with Debian's cross compilers, whose programs and tests run under
# qemu-user, given the target's library folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vorn_cross_triple arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
