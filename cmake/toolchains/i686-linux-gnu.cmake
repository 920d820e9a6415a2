# SPDX-License-Identifier: BSD-2-Clause
# A build for 32-bit x86 Linux with Debian's cross compilers.  An x86_64
# kernel runs its programs natively, so no emulator is named.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(vorn_cross_triple i686-linux-gnu)
set(vorn_cross_no_emulator ON)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
