# SPDX-License-Identifier: BSD-2-Clause
# What the Linux cross toolchain files share.  They set vorn_cross_triple
# (the machine-vendor-system name that Debian's cross compilers carry in
# front of their own, with their C library under /usr/<triple>) and, for a
# target that the build machine runs natively, vorn_cross_no_emulator.
#
# The compilers are the programs of that prefix whose names end as a C
# compiler's ("cc") and a C++ compiler's ("++") do.
foreach(language C CXX)
  set(ending cc)
  if(language STREQUAL "CXX")
    set(ending ++)
  endif()
  file(GLOB found LIST_DIRECTORIES false /usr/bin/${vorn_cross_triple}-*${ending})
  list(SORT found)
  if(NOT found)
    message(FATAL_ERROR "no ${language} cross compiler /usr/bin/${vorn_cross_triple}-*${ending}: "
      "install Debian's cross compilers for ${vorn_cross_triple}")
  endif()
  list(GET found 0 CMAKE_${language}_COMPILER)
endforeach()
set(CMAKE_FIND_ROOT_PATH /usr/${vorn_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT vorn_cross_no_emulator)
  # qemu-user finds the target's loader and libraries under -L.
  find_program(vorn_qemu qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${vorn_qemu} -L /usr/${vorn_cross_triple})
endif()
