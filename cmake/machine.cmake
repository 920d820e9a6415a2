# SPDX-License-Identifier: BSD-2-Clause
# The machine the programs are built for, as the C compiler names it
# (vorn_compiler_machine, from -dumpmachine), and the library folder that
# follows from it.  Included before GNUInstallDirs, which then keeps the
# library folder given here.
#
# One rule for the library folder, for a native build and a cross build
# alike, whatever the target: with the prefix /usr on a system that has
# dpkg-architecture, <prefix>/lib/<multiarch>, the multiarch folder of
# the machine the programs run on (lib/x86_64-linux-gnu for amd64,
# lib/riscv64-linux-gnu for riscv64); with any other prefix, or without
# dpkg-architecture, <prefix>/lib.  That is what a Debian rules file's
# CMake build passes (lib/$(DEB_HOST_MULTIARCH)), so a package made with
# CPack and one made by the rules file put the suite's library folder,
# <that>/vorn/, in the same place.  GNUInstallDirs on its own gives the
# multiarch folder to a native build alone.  A CMAKE_INSTALL_LIBDIR set by
# hand is kept; the default set here follows a later change of the prefix.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
  OUTPUT_VARIABLE vorn_compiler_machine OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

set(vorn_multiarch "")
if(vorn_compiler_machine)
  # -f: the compiler's machine, even where DEB_HOST_MULTIARCH is set, as
  # a package build sets it.
  execute_process(COMMAND dpkg-architecture -f -t${vorn_compiler_machine} -qDEB_HOST_MULTIARCH
    OUTPUT_VARIABLE vorn_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(vorn_libdir_default lib)
if(vorn_multiarch AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/*$")
  set(vorn_libdir_default "lib/${vorn_multiarch}")
endif()
# A value in the cache is changed in place: set(CACHE PATH) would make a
# relative one given on the command line absolute.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "${vorn_libdir_default}" CACHE PATH "Object code libraries (${vorn_libdir_default})")
  set(_vorn_default_CMAKE_INSTALL_LIBDIR "${vorn_libdir_default}" CACHE INTERNAL "")
elseif(DEFINED CACHE{_vorn_default_CMAKE_INSTALL_LIBDIR}
       AND "$CACHE{CMAKE_INSTALL_LIBDIR}" STREQUAL "$CACHE{_vorn_default_CMAKE_INSTALL_LIBDIR}")
  set_property(CACHE CMAKE_INSTALL_LIBDIR PROPERTY VALUE "${vorn_libdir_default}")
  set(_vorn_default_CMAKE_INSTALL_LIBDIR "${vorn_libdir_default}" CACHE INTERNAL "")
endif()
