# SPDX-License-Identifier: BSD-2-Clause
# A build for aarch64 Linux with Debian's cross compilers, whose programs and
# tests run under qemu-user, given the target's library folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vorn_cross_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
