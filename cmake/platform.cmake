# SPDX-License-Identifier: BSD-2-Clause
# The shipped code, built for one C library at a time.
#
#   vorn_platform(<platform> [FRONT_ENDS])
#
# defines the library for the platform and, given FRONT_ENDS, the three
# front-ends linked with it; the top-level list file calls it once for each
# C library the build uses.  The platforms:
#
#   host  the compiler's own C library: the library "vorn", and programs
#         linked dynamically, or with VORN_STATIC statically; position-
#         independent either way (static ones then relocate themselves at
#         start: static-pie), unless a packager's flags ask for no PIE
#         (vorn_pie, in the top-level list file);
#   musl  musl, through its specs file (cmake/musl.cmake): the library
#         "vorn_musl", and programs linked statically, at fixed addresses,
#         since the start-up files the specs file names make no static-pie.
#         musl's headers have no checked variants of the C library's calls,
#         so it gets no FORTIFY, and its static start-up leaves the RELRO
#         segment that the linker marks writable: only a loader applies it.
#
# With FRONT_ENDS the call also sets, for the hardening test, how the
# programs are linked (vorn_program_linkage: dynamic or static) and what
# they can be shown to have (vorn_program_promises, from
# vorn_hardening_promises).

# The front-ends' personalities: the tool each runs, whether its first
# argument gets a dash, and whether the tool has a -B of its own (the
# front-end then takes -B only when its value names an existing folder).
set(vorn_front_ends vorn-ar vorn-nm vorn-ranlib)
set(vorn_personality_vorn-ar ar 1 0)
set(vorn_personality_vorn-nm nm 0 1)
set(vorn_personality_vorn-ranlib ranlib 0 0)

set(vorn_library_host vorn)
set(vorn_library_musl vorn_musl)

# The definitions that decide the C library's types, which the library
# carries to whatever links it and every test target takes too: 64-bit
# file offsets and inode numbers on 32-bit hosts too, where a 32-bit stat
# or readdir fails with EOVERFLOW on a file system with 64-bit inode
# numbers.
add_library(vorn_platform_definitions INTERFACE)
target_compile_definitions(vorn_platform_definitions INTERFACE _FILE_OFFSET_BITS=64)

# CMake passes -pie or -no-pie to the link of a program whose
# POSITION_INDEPENDENT_CODE is set, rather than leave it to the compiler's
# default.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

function(vorn_platform platform)
  cmake_parse_arguments(PARSE_ARGV 1 arg FRONT_ENDS "" "")
  set(library ${vorn_library_${platform}})
  set(sources ${vorn_library_sources})
  list(TRANSFORM sources PREPEND "${PROJECT_SOURCE_DIR}/")
  add_library(${library} STATIC ${sources})
  target_include_directories(${library} PUBLIC ${PROJECT_SOURCE_DIR} ${generated})
  target_compile_options(${library} PRIVATE ${vorn_shipped_flags})
  target_link_libraries(${library} PUBLIC vorn_platform_definitions vorn_sanitizers PRIVATE vorn_hardening)
  if(platform STREQUAL "musl")
    # The platform's answers as musl gives them, ahead of the host's.
    target_include_directories(${library} BEFORE PUBLIC ${vorn_musl_generated})
    vorn_musl_target(${library})
  else()
    target_link_libraries(${library} PRIVATE vorn_fortify)
    # Code for position-independent programs; POSITION_INDEPENDENT_CODE
    # would make a static library's code fit a shared library instead.
    if(vorn_pie)
      target_compile_options(${library} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    endif()
  endif()

  if(NOT arg_FRONT_ENDS)
    return()
  endif()
  foreach(name IN LISTS vorn_front_ends)
    vorn_front_end(${name} ${name} ${platform})
  endforeach()
  set(promises ${vorn_hardening_promises})
  set(linkage dynamic)
  if(platform STREQUAL "musl")
    set(linkage static)
    list(FILTER promises EXCLUDE REGEX "^(pie|fortify|relro)=")
    list(APPEND promises pie=0 fortify=0 relro=0)
  elseif(VORN_STATIC)
    set(linkage static)
  endif()
  set(vorn_program_linkage ${linkage} PARENT_SCOPE)
  set(vorn_program_promises ${promises} PARENT_SCOPE)
endfunction()

# The front-end name (vorn-ar, vorn-nm, vorn-ranlib) for platform, as the
# target, which is the name itself or, for a copy of the program that the
# tests build, a name of its own; the file keeps the program's name.  One
# driver source, given its personality by definitions.
function(vorn_front_end target name platform)
  list(GET vorn_personality_${name} 0 tool)
  list(GET vorn_personality_${name} 1 dash_first_argument)
  list(GET vorn_personality_${name} 2 tool_has_b_option)
  add_executable(${target}
    ${PROJECT_SOURCE_DIR}/driver/driver.cpp
    ${PROJECT_SOURCE_DIR}/driver/arguments.cpp
    ${PROJECT_SOURCE_DIR}/driver/installation.cpp
    ${PROJECT_SOURCE_DIR}/driver/trace.cpp)
  target_compile_definitions(${target} PRIVATE
    WRAPPED_TOOL="${tool}" WRAPPER_NAME="${name}" DASH_FIRST_ARGUMENT=${dash_first_argument}
    TOOL_HAS_B_OPTION=${tool_has_b_option})
  target_compile_options(${target} PRIVATE ${vorn_shipped_flags})
  target_link_libraries(${target} PRIVATE ${vorn_library_${platform}} vorn_hardening)
  # Linking as C, with the C++ run-time library dropped as unneeded, keeps
  # the program on the C library alone; a test checks the result.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  if(platform STREQUAL "musl")
    vorn_musl_target(${target})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  else()
    target_link_libraries(${target} PRIVATE vorn_fortify)
    if(VORN_STATIC)
      # Not POSITION_INDEPENDENT_CODE: the -pie it adds would make the link
      # dynamic again when it came after -static-pie.
      if(vorn_pie)
        target_compile_options(${target} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      endif()
      target_link_options(${target} PRIVATE ${vorn_static_link})
    elseif(vorn_pie)
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
  endif()
endfunction()
