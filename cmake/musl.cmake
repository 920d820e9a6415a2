# SPDX-License-Identifier: BSD-2-Clause
# A second C library: with -DVORN_MUSL=ON the three programs are linked
# statically against musl, from a copy of the library built for it
# (vorn_platform(musl) in cmake/platform.cmake), while the test programs keep
# linking the host's vorn.  This file checks that musl is there and works,
# writes the platform header of the musl copy, and defines
# vorn_musl_target, which builds a target against musl.
#
# The GNU compiler driver is pointed at musl by the specs file of Debian's
# musl-tools, given to each musl target as an option of its own, so that the
# same compilers build both sides.  The specs file's link line replaces the
# driver's own, and with it the build-id that the driver passes by default;
# vorn_hardening gives the programs one on every platform.
option(VORN_MUSL "Link the programs statically against musl (needs Debian's musl-tools)" OFF)
if(NOT VORN_MUSL)
  return()
endif()

foreach(other VORN_STATIC VORN_SANITIZE)
  if(${other})
    message(FATAL_ERROR "VORN_MUSL cannot be combined with ${other}")
  endif()
endforeach()
if(NOT CMAKE_C_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "VORN_MUSL needs the GNU compilers, whose driver reads musl's specs file, "
    "not ${CMAKE_C_COMPILER_ID} and ${CMAKE_CXX_COMPILER_ID}")
endif()

find_file(VORN_MUSL_SPECS musl-gcc.specs
  PATHS /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl /usr/lib/musl/lib
  NO_DEFAULT_PATH
  DOC "The compiler driver's specs file of musl")
if(NOT EXISTS "${VORN_MUSL_SPECS}")
  message(FATAL_ERROR "VORN_MUSL needs Debian's musl-tools (musl-gcc.specs not found); "
    "install it, or set VORN_MUSL_SPECS to the file")
endif()

# Compilations and links are given the file apart: CMake's link command
# carries none of a target's compile options, and the compiler driver
# refuses the same file given twice.
set(vorn_musl_compile_flags "-specs=${VORN_MUSL_SPECS}")
set(vorn_musl_link_flags "-specs=${VORN_MUSL_SPECS}" -static)

# The C compiler builds and links a static program against musl.  glibc's
# headers define __GLIBC__; musl's define nothing of the kind.
include(CheckCSourceCompiles)
include(CheckCXXSourceCompiles)
set(vorn_musl_probe [==[
#include <stdio.h>
#ifdef __GLIBC__
#error glibc headers
#endif
int main(void) { return puts("") < 0; }
]==])
# CMAKE_REQUIRED_FLAGS reach the link as well.
set(CMAKE_REQUIRED_FLAGS "${vorn_musl_compile_flags}")
set(CMAKE_REQUIRED_LINK_OPTIONS -static)
check_c_source_compiles("${vorn_musl_probe}" VORN_MUSL_LINKS_C)
if(NOT VORN_MUSL_LINKS_C)
  message(FATAL_ERROR "VORN_MUSL: ${CMAKE_C_COMPILER} with ${VORN_MUSL_SPECS} "
    "does not link a static program against musl (see CMakeFiles/CMakeError.log)")
endif()

# The specs file replaces the preprocessor's options (cpp_options), which
# the C++ compiler proper reads as the C one does, so g++ with it searches
# musl's headers instead of glibc's and needs nothing more; the shipped
# sources include C headers alone (-nostdinc++).  Were that to change, the
# C++ sources would compile against glibc's headers and still link against
# musl, so it is checked, by compiling alone: the programs link as C.
set(CMAKE_REQUIRED_FLAGS "${vorn_musl_compile_flags} -nostdinc++ -fno-exceptions -fno-rtti")
unset(CMAKE_REQUIRED_LINK_OPTIONS)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles("${vorn_musl_probe}" VORN_MUSL_COMPILES_CXX)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
if(NOT VORN_MUSL_COMPILES_CXX)
  message(FATAL_ERROR "VORN_MUSL: ${CMAKE_CXX_COMPILER} with ${VORN_MUSL_SPECS} "
    "does not compile C++ against musl's headers (see CMakeFiles/CMakeError.log)")
endif()

# The platform's answers as musl gives them (vorn_platform_checks, in the
# top-level list file), in a header of the musl copy's own, found ahead of
# the host's.  What is not checked keeps the host's answer.
set(CMAKE_REQUIRED_FLAGS "${vorn_musl_compile_flags}")
set(CMAKE_REQUIRED_LINK_OPTIONS -static)
vorn_platform_checks(VORN_MUSL)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
set(vorn_musl_generated ${CMAKE_CURRENT_BINARY_DIR}/generated-musl)
function(vorn_musl_platform_header)
  foreach(check IN LISTS vorn_platform_check_names)
    # Quoted: an empty answer must not fall back to the host's cached one.
    set(VORN_HAVE_${check} "${VORN_MUSL_HAVE_${check}}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/support/platform.h.in ${vorn_musl_generated}/vorn_platform.h)
endfunction()
vorn_musl_platform_header()

# Builds target against musl: its compilations read the specs file, and an
# executable is linked statically.
function(vorn_musl_target target)
  target_compile_options(${target} PRIVATE ${vorn_musl_compile_flags})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${vorn_musl_link_flags})
  endif()
endfunction()
