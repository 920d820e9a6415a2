# SPDX-License-Identifier: BSD-2-Clause
# Writes a Ninja file that compiles every object file of a configured build
# and links nothing, from the build's compile_commands.json:
#   cmake -DBUILD=<build folder> -DOUT=<file> -P compile_only.cmake
# The build's own files cannot serve: there the tests' objects wait for the
# programs they run to be linked.
cmake_minimum_required(VERSION 3.20)
file(READ "${BUILD}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
if(count EQUAL 0)
  message(FATAL_ERROR "${BUILD}/compile_commands.json lists no compilation")
endif()
# Ninja's escapes: "$" itself, and in a path the space and the colon too.
function(ninja_escape out text)
  string(REPLACE "$" "$$" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
set(ninja "rule compile\n  command = cd $dir && $command\n  description = $out\n")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON directory GET "${commands}" ${i} directory)
  string(JSON command GET "${commands}" ${i} command)
  # The object file, as the command's -o names it.
  if(NOT command MATCHES " -o ([^ ]+)")
    message(FATAL_ERROR "no object file in: ${command}")
  endif()
  set(output "${CMAKE_MATCH_1}")
  if(NOT IS_ABSOLUTE "${output}")
    set(output "${directory}/${output}")
  endif()
  ninja_escape(directory "${directory}")
  ninja_escape(command "${command}")
  ninja_escape(output "${output}")
  string(REPLACE " " "$ " output "${output}")
  string(REPLACE ":" "$:" output "${output}")
  string(APPEND ninja "build ${output}: compile\n  dir = ${directory}\n  command = ${command}\n")
endforeach()
file(WRITE "${OUT}" "${ninja}")
message(STATUS "${count} object files")
