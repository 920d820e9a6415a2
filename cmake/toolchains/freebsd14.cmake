# SPDX-License-Identifier: BSD-2-Clause
# What the FreeBSD 14 toolchain files share: a compile-only build with clang
# against FreeBSD's installed headers, laid out as a sysroot (given as
# CMAKE_SYSROOT; scripts/freebsd.sh lays one out).  There is no C library to
# link against, so the configure checks compile without linking, and the
# answers that only a link could give, whether the C library exports a
# symbol it declares, are given here.  The files set vorn_freebsd_machine,
# FreeBSD's own name for the processor (uname -p), and
# vorn_freebsd_triple.
set(CMAKE_SYSTEM_NAME FreeBSD)
set(CMAKE_SYSTEM_VERSION 14.0)
set(CMAKE_SYSTEM_PROCESSOR ${vorn_freebsd_machine})
if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "a FreeBSD build needs FreeBSD's headers as a sysroot: -DCMAKE_SYSROOT=<folder> "
    "(scripts/freebsd.sh lays one out)")
endif()
foreach(language C CXX)
  set(CMAKE_${language}_COMPILER_TARGET ${vorn_freebsd_triple})
endforeach()
find_program(CMAKE_C_COMPILER clang REQUIRED)
find_program(CMAKE_CXX_COMPILER clang++ REQUIRED)
# The build machine's own archiver would look for plug-ins of its own.
find_program(CMAKE_AR NAMES llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib REQUIRED)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# FreeBSD's <sys/param.h> defines its version; these copies of the headers
# leave it to the command line.  1400097 is FreeBSD 14.0's.
set(vorn_freebsd_flags "-D__FreeBSD_version=1400097")
# The C++ library's headers, for the tests: FreeBSD's is libc++, whose
# headers its sysroot would have under usr/include/c++/v1.  These have none,
# so the build machine's copy of libc++'s headers stands in (VORN_LIBCXX_HEADERS).
set(VORN_LIBCXX_HEADERS "" CACHE PATH "libc++'s headers, for the tests' C++ library")
if(NOT VORN_LIBCXX_HEADERS)
  file(GLOB found LIST_DIRECTORIES true /usr/lib/llvm-*/include/c++/v1)
  list(SORT found)
  if(found)
    list(POP_BACK found VORN_LIBCXX_HEADERS)
  endif()
endif()
set(CMAKE_C_FLAGS_INIT "${vorn_freebsd_flags}")
set(CMAKE_CXX_FLAGS_INIT "${vorn_freebsd_flags}")
if(VORN_LIBCXX_HEADERS)
  string(APPEND CMAKE_CXX_FLAGS_INIT " -stdlib++-isystem ${VORN_LIBCXX_HEADERS}")
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What the C library exports.  sbrk is declared on every machine and
# exported only on amd64 and i386; the C library has no __libc_start_main
# (its start-up calls another entry) and no __libc_malloc.
if(vorn_freebsd_machine MATCHES "^(amd64|i386)$")
  set(VORN_HAVE_SBRK 1)
else()
  set(VORN_HAVE_SBRK 0)
endif()
set(VORN_HAVE_LIBC_START_MAIN 0)
set(VORN_HAVE_LIBC_MALLOC 0)
