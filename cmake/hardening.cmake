# SPDX-License-Identifier: BSD-2-Clause
# Hardening that costs the programs little or nothing at start-up, as
# targets that the library and the programs link.  In the optimized build
# types a stack protector guards every function with an array or an address
# taken (vorn_hardening), and, where the optimizer runs, since it is what
# sees the buffer sizes, the C library's checked string and stdio calls
# replace the plain ones (FORTIFY: vorn_fortify, linked where the C library
# has them).
# Every build type links the relocations read-only once made (RELRO), the
# stack not executable and a build-id into the programs.  Resolving every
# import at start (BIND_NOW) costs the start, and is left to packagers.
#
# A packager's flags (CFLAGS, CXXFLAGS, LDFLAGS, or the CMake variables they
# set) may decide any of these, and a setting they name is left to them: a
# default would come after their flags on the command line, and so override
# them, and a second definition of _FORTIFY_SOURCE draws a warning.
add_library(vorn_hardening INTERFACE)
add_library(vorn_fortify INTERFACE)

# The last flag in flags that matches pattern, which is the one that counts,
# or "" when none does.
function(vorn_last_flag out pattern flags)
  string(REGEX MATCHALL "${pattern}" found " ${flags}")
  set(last "")
  if(found)
    list(GET found -1 last)
    string(STRIP "${last}" last)
  endif()
  set(${out} "${last}" PARENT_SCOPE)
endfunction()

# The programs are position-independent, loaded at an address of the
# system's choosing, unless a packager's flags ask otherwise (-no-pie,
# -fno-PIE, or a specs file named for them).
vorn_last_flag(vorn_pie_flag "(-f|-fno-|-no-|-|/no-)(pie|PIE)"
  "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
set(vorn_pie ON)
if(vorn_pie_flag MATCHES "no-")
  set(vorn_pie OFF)
endif()

# What the programs can be shown to have, in each configuration, for the
# hardening test (tests/install): one argument "<property>=1" or "=0" each,
# spelled as generator expressions of the configuration.  The shipped code
# is C++, so the C++ flags decide the compiler's part.
set(vorn_hardening_promises pie= stack-protector= fortify= relro= noexecstack= build-id=)
set(promise_pie 0)
if(vorn_pie)
  set(promise_pie 1)
endif()
if(CMAKE_CONFIGURATION_TYPES)
  set(vorn_configurations ${CMAKE_CONFIGURATION_TYPES})
else()
  set(vorn_configurations ${CMAKE_BUILD_TYPE})
endif()
foreach(config IN LISTS vorn_configurations)
  string(TOUPPER "${config}" upper)
  set(in_config "$<CONFIG:${config}>")
  # A sanitized build has a stack check of its own, and the checked calls
  # would hide the buffers from its interceptors.
  set(optimized OFF)
  if(upper MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$" AND NOT VORN_SANITIZE)
    set(optimized ON)
  endif()
  foreach(language C CXX)
    set(flags "${CMAKE_${language}_FLAGS} ${CMAKE_${language}_FLAGS_${upper}}")
    set(when "$<AND:${in_config},$<COMPILE_LANGUAGE:${language}>>")
    vorn_last_flag(protector "-f(no-)?stack-protector(-[a-z]+)?" "${flags}")
    if(optimized AND protector STREQUAL "")
      set(protector -fstack-protector-strong)
      target_compile_options(vorn_hardening INTERFACE "$<${when}:${protector}>")
    endif()
    vorn_last_flag(fortify "-[DU] *_FORTIFY_SOURCE(=[0-9]*)?" "${flags}")
    vorn_last_flag(optimization " -O[0-9a-z]*" "${flags}")
    set(optimizer_runs OFF)
    if(NOT optimization MATCHES "^(-O0)?$")
      set(optimizer_runs ON)
    endif()
    if(optimized AND optimizer_runs AND fortify STREQUAL "")
      set(fortify -D_FORTIFY_SOURCE=2)
      target_compile_definitions(vorn_fortify INTERFACE "$<${when}:_FORTIFY_SOURCE=2>")
    endif()
  endforeach()
  set(promise_stack-protector 0)
  if(protector MATCHES "^-fstack-protector-(strong|all)$")
    set(promise_stack-protector 1)
  endif()
  set(promise_fortify 0)
  if(optimizer_runs AND fortify MATCHES "^-D *_FORTIFY_SOURCE(=[1-9][0-9]*)?$")
    set(promise_fortify 1)
  endif()

  # The programs link as C, so the C flags reach their link too.
  set(flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${upper}}")
  string(APPEND flags " ${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${upper}}")
  vorn_last_flag(relro "(no)?relro" "${flags}")
  if(relro STREQUAL "")
    set(relro relro)
    target_link_options(vorn_hardening INTERFACE "$<${in_config}:-Wl,-z,relro>")
  endif()
  vorn_last_flag(stack "(no)?execstack" "${flags}")
  if(stack STREQUAL "")
    set(stack noexecstack)
    target_link_options(vorn_hardening INTERFACE "$<${in_config}:-Wl,-z,noexecstack>")
  endif()
  vorn_last_flag(build_id "--build-id(=[^ ,]*)?" "${flags}")
  if(build_id STREQUAL "")
    set(build_id --build-id)
    target_link_options(vorn_hardening INTERFACE "$<${in_config}:-Wl,--build-id>")
  endif()
  set(promise_relro 0)
  set(promise_noexecstack 0)
  set(promise_build-id 0)
  if(relro STREQUAL "relro")
    set(promise_relro 1)
  endif()
  if(stack STREQUAL "noexecstack")
    set(promise_noexecstack 1)
  endif()
  if(NOT build_id STREQUAL "--build-id=none")
    set(promise_build-id 1)
  endif()

  set(promises)
  foreach(promise IN LISTS vorn_hardening_promises)
    string(REGEX REPLACE "=.*" "" property "${promise}")
    list(APPEND promises "${promise}$<${in_config}:${promise_${property}}>")
  endforeach()
  set(vorn_hardening_promises ${promises})
endforeach()
