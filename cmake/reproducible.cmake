# SPDX-License-Identifier: BSD-2-Clause
#
# The same sources build the same programs wherever the source and build
# folders lie.  The compiler writes their paths into the debugging
# information and into __FILE__, and the linker's build-id, which a strip
# keeps, is computed over all of it; so both folders are mapped to fixed
# names in everything this folder compiles (the library, its musl copy and
# the programs; the tests, in folders of their own, do not ship).  The
# compiler applies the last map that matches, so the longer folder comes
# last: a build folder inside the source folder keeps a name of its own.
# Included after every shipped target is defined.
set(vorn_prefix_maps "${PROJECT_SOURCE_DIR}=/usr/src/vorn" "${PROJECT_BINARY_DIR}=/usr/src/vorn/build")
string(LENGTH "${PROJECT_SOURCE_DIR}" vorn_source_length)
string(LENGTH "${PROJECT_BINARY_DIR}" vorn_binary_length)
if(vorn_binary_length LESS vorn_source_length)
  list(REVERSE vorn_prefix_maps)
endif()
list(TRANSFORM vorn_prefix_maps PREPEND "-ffile-prefix-map=")

if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  get_property(vorn_shipped_targets DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS vorn_shipped_targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${vorn_prefix_maps})
    endif()
  endforeach()
endif()
