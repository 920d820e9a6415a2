# SPDX-License-Identifier: BSD-2-Clause
# A build for 64-bit IBM Z Linux with Debian's cross compilers, whose
# programs and tests run under qemu-user, given the target's library
# folder.  The one big-endian machine those compilers reach: every record
# the code writes or reads in bytes meets a big-endian reader here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(vorn_cross_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
