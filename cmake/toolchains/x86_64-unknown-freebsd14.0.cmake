# SPDX-License-Identifier: BSD-2-Clause
# A compile-only build for FreeBSD 14.0 on x86_64 (freebsd14.cmake).
set(vorn_freebsd_machine amd64)
set(vorn_freebsd_triple x86_64-unknown-freebsd14.0)
include(${CMAKE_CURRENT_LIST_DIR}/freebsd14.cmake)
