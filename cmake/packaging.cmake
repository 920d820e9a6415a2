# SPDX-License-Identifier: BSD-2-Clause
# Packages of the installation, made with CPack after a build:
#
#   cpack -G TGZ   vorn-<version>-<target>-<processor>[-musl].tar.gz, a
#                  tarball that works wherever it is unpacked, since the
#                  front-ends relocate when they run outside the configured
#                  folders, with the licence as LICENSE;
#   cpack -G DEB   a Debian package for /usr, with the licence, a changelog
#                  and the lintian overrides of a package that ships as it
#                  is.
#
# The Debian package of the host's own target (the C compiler's
# -dumpmachine, exactly) is "vorn" and holds the whole installation.  That
# of any other target is "vorn-<target>" and holds the target-prefixed
# names alone (install_names.cmake), as a cross toolchain's packages do, so
# that the packages of several targets install side by side.  Its file is
# <package>_<version>_<architecture>.deb, the architecture being that of
# the machine the programs run on: the compiler's, so that a cross-compiled
# package carries the target machine's.
#
# dpkg-shlibdeps names the C library a package depends on.  It resolves a
# program's libraries through the packages installed on the build machine,
# so a package for another architecture takes its Depends from it only
# where that architecture's C library, libc6:<architecture>, is installed
# through multiarch.  Elsewhere dpkg-shlibdeps finds no library, or one of
# the build machine's biarch packages (libc6-i386 for i386 programs on
# amd64) that no machine of the package's architecture installs; so the
# package depends on libc6 at the upstream version of the cross compiler's
# C library, libc6-<architecture>-cross, which the programs were linked
# against.
#
# The folders the front-ends search are compiled in, so a Debian package,
# which dpkg unpacks below /usr, must come from a build configured for that
# prefix (-DCMAKE_INSTALL_PREFIX=/usr); its manual pages then name the
# folders it searches.  A build with VORN_MUSL packs its static programs
# into the tarball alone: the Debian package comes from the default build,
# whose programs use the distribution's C library and name it as a
# dependency.  Included at the end of the top-level list file, after every
# install rule.
#
# Both packages are made again from what CPack packed
# (finish_package.cmake), so that they hold the same bytes whatever the
# build folder, the file system and the umask: members in sorted order,
# owned by root, with fixed modes and SOURCE_DATE_EPOCH as their time (or
# the release date when it is unset).
set(VORN_PACKAGE_CONTACT "The vorn authors <vorn@example.org>" CACHE STRING
  "Maintainer named in the packages and their changelog, as \"Name <address>\"")
# 2026-12-18, the date of this release.
set(vorn_release_epoch 1797552000)
set(vorn_package_epoch "${vorn_release_epoch}")
set(vorn_epoch_from_environment OFF)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(vorn_package_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(vorn_epoch_from_environment ON)
endif()

# The C compiler's machine (vorn_compiler_machine, machine.cmake) is the
# host's target (vorn_host_target, suite_folders.cmake) and the machine the
# programs run on, which Debian names by its architecture and the tarball
# by its processor.
set(vorn_deb_architecture "")
# dpkg-architecture answers with DEB_HOST_ARCH when that is set, as a
# package build sets it; -f makes it answer for the compiler's machine.
if(vorn_compiler_machine)
  execute_process(COMMAND dpkg-architecture -f -t${vorn_compiler_machine} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE vorn_deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE vorn_build_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT vorn_deb_architecture)
  set(vorn_deb_architecture "${vorn_build_architecture}")
endif()
set(vorn_deb_shlibdeps ON)
set(vorn_deb_depends "")
if(vorn_deb_architecture AND vorn_build_architecture AND NOT vorn_deb_architecture STREQUAL vorn_build_architecture)
  execute_process(COMMAND dpkg-query -W "-f=\${Status}" libc6:${vorn_deb_architecture}
    OUTPUT_VARIABLE vorn_target_libc_status ERROR_QUIET)
  if(NOT vorn_target_libc_status STREQUAL "install ok installed")
    set(vorn_deb_shlibdeps OFF)
    execute_process(COMMAND dpkg-query -W "-f=\${Version}" libc6-${vorn_deb_architecture}-cross
      OUTPUT_VARIABLE vorn_cross_libc_version RESULT_VARIABLE vorn_cross_libc_status ERROR_QUIET)
    # The upstream version: without the epoch and the Debian revision.
    string(REGEX REPLACE "^[0-9]+:" "" vorn_cross_libc_version "${vorn_cross_libc_version}")
    string(REGEX REPLACE "-[^-]*$" "" vorn_cross_libc_version "${vorn_cross_libc_version}")
    if(vorn_cross_libc_status EQUAL 0 AND vorn_cross_libc_version)
      set(vorn_deb_depends "libc6 (>= ${vorn_cross_libc_version})")
    else()
      set(vorn_deb_depends libc6)
    endif()
    message(STATUS "The Debian package for ${vorn_deb_architecture} depends on ${vorn_deb_depends}: "
      "dpkg-shlibdeps resolves its libraries only with libc6:${vorn_deb_architecture} installed")
  endif()
endif()
set(vorn_processor "${CMAKE_SYSTEM_PROCESSOR}")
if(vorn_compiler_machine MATCHES "^([^-]+)-")
  set(vorn_processor "${CMAKE_MATCH_1}")
endif()

# A Debian package name allows lower-case letters, digits and "+-.", as a
# cross toolchain's package names spell the target; cpack -G DEB refuses a
# target that still gives another name.
if(vorn_host_target)
  set(vorn_deb_package vorn)
else()
  string(TOLOWER "vorn-${CONFIG_TARGET}" vorn_deb_package)
  string(REPLACE "_" "-" vorn_deb_package "${vorn_deb_package}")
endif()
set(vorn_deb_package_valid OFF)
if(vorn_deb_package MATCHES "^[a-z0-9][a-z0-9+.-]+$")
  set(vorn_deb_package_valid ON)
endif()

set(vorn_c_library glibc)
set(vorn_tarball_suffix "")
if(VORN_MUSL)
  set(vorn_c_library musl)
  set(vorn_tarball_suffix -musl)
endif()

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR vorn)
set(CPACK_PACKAGE_CONTACT "${VORN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_FILE_NAME
  "vorn-${PROJECT_VERSION}-${CONFIG_TARGET}-${vorn_processor}${vorn_tarball_suffix}")
# A synopsis lintian accepts is at most 80 characters long.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Archiver, symbol lister and indexer with ${CONFIG_PLUGIN_NAME} for ${CONFIG_TARGET}")
string(LENGTH "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" vorn_summary_length)
if(vorn_summary_length GREATER 80)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Archiver, symbol lister and indexer with the suite's plug-in")
endif()
if(vorn_host_target)
  set(vorn_names_description "The programs are vorn-ar, vorn-nm and vorn-ranlib, also under\n\
names that begin with the target's.")
else()
  set(vorn_names_description "The programs are named after the target, as\n${CONFIG_TARGET}-vorn-ar.")
endif()
if(vorn_plugin_link_target)
  set(vorn_plugin_description "which this package links to\n\
 ${vorn_plugin_link_target}.")
else()
  set(vorn_plugin_description "where it must be placed or linked: any plug-in for link-time\n\
optimisation that binutils loads serves, such as LLVM's LLVMgold.so.")
endif()
if(vorn_host_target)
  set(vorn_links_description "${CONFIG_TARGET}-ar, -nm and -ranlib, and ar, nm and ranlib")
else()
  set(vorn_links_description "${CONFIG_TARGET}-ar, -nm and -ranlib")
endif()
set(CPACK_PACKAGE_DESCRIPTION
  "These front-ends find the compiler suite's plug-in and the target's\n\
archiver, symbol lister and archive indexer, and run the tool with the\n\
plug-in loaded, so that objects made for link-time optimisation are\n\
archived, listed and indexed with their symbols.\n\
Target ${CONFIG_TARGET}, suite version ${CONFIG_VERSION}.\n\
${vorn_names_description}\n\
The plug-in is looked for as\n\
 ${VORN_PLUGIN_DIR}${CONFIG_PLUGIN_NAME},\n\
${vorn_plugin_description}\n\
Links named ${vorn_links_description},\n\
to the front-ends lie in\n\
 ${VORN_LINKS_DIR}\n\
which, put first in PATH, makes every build that runs those tools by\n\
name run the front-ends.")
set(CPACK_GENERATOR TGZ)
set(CPACK_STRIP_FILES ON)
# The layout of a package is chosen by naming install components below,
# not by packing each component apart.
set(CPACK_MONOLITHIC_INSTALL ON)

set(CPACK_DEBIAN_PACKAGE_NAME "${vorn_deb_package}")
if(vorn_deb_architecture)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${vorn_deb_architecture}")
  set(CPACK_DEBIAN_FILE_NAME "${vorn_deb_package}_${PROJECT_VERSION}_${vorn_deb_architecture}.deb")
else()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ${vorn_deb_shlibdeps})
if(vorn_deb_depends)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${vorn_deb_depends}")
endif()

# The Debian package's own files: the licence in the machine-readable
# format, and the changelog of a native package, dated from
# SOURCE_DATE_EPOCH or the release date (made by vorn_package_file,
# suite_folders.cmake).

file(STRINGS LICENSE vorn_license_lines)
list(GET vorn_license_lines 0 vorn_copyright)
string(REGEX REPLACE "^Copyright +" "" VORN_COPYRIGHT "${vorn_copyright}")
# The licence's text without its copyright line, indented, with "." for
# an empty line.
file(READ LICENSE vorn_license)
string(REGEX REPLACE "^[^\n]*\n\n" "" vorn_license "${vorn_license}")
string(REGEX REPLACE "\n+$" "" vorn_license "${vorn_license}")
string(REGEX REPLACE "\n\n" "\n.\n" vorn_license "${vorn_license}")
string(REPLACE "\n" "\n " vorn_license "${vorn_license}")
set(VORN_LICENSE_TEXT " ${vorn_license}")
# string(TIMESTAMP) gives the time SOURCE_DATE_EPOCH names.
set(ENV{SOURCE_DATE_EPOCH} "${vorn_package_epoch}")
string(TIMESTAMP VORN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(NOT vorn_epoch_from_environment)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
set(vorn_packaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
vorn_package_file(packaging/copyright.in ${vorn_packaging}/copyright)
vorn_package_file(packaging/changelog.in ${vorn_packaging}/changelog)
# The versioned library folder as the package holds it.
if(IS_ABSOLUTE "${vorn_lib_destination}")
  set(vorn_deb_libdir "${vorn_lib_destination}")
else()
  set(vorn_deb_libdir "${vorn_prefix}${vorn_lib_destination}")
endif()
string(REGEX REPLACE "^/+" "" vorn_deb_libdir "${vorn_deb_libdir}")

# CPack reads this file once per generator, when it knows which one runs.
set(vorn_cpack_options ${CMAKE_CURRENT_BINARY_DIR}/vorn_cpack_options.cmake)
file(CONFIGURE OUTPUT ${vorn_cpack_options} @ONLY CONTENT [===[
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT "@vorn_prefix@" STREQUAL "/usr/")
  message(FATAL_ERROR "A Debian package installs in /usr, but this build's front-ends search "
    "@vorn_prefix@: configure a build with -DCMAKE_INSTALL_PREFIX=/usr for the package")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT "@vorn_deb_package_valid@" STREQUAL "ON")
  message(FATAL_ERROR "The target @CONFIG_TARGET@ gives no valid Debian package name (@vorn_deb_package@)")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND "@vorn_c_library@" STREQUAL "musl")
  message(FATAL_ERROR "The Debian package comes from the default build, but this build links the "
    "front-ends statically against musl: configure a build without -DVORN_MUSL=ON for the package")
endif()
# A cross target's package: the versioned library folder and the prefixed
# names alone.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT "@vorn_host_target@" STREQUAL "ON")
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "@PROJECT_BINARY_DIR@;@PROJECT_NAME@;Unspecified;/;@PROJECT_BINARY_DIR@;@PROJECT_NAME@;prefixed-names;/")
endif()
# A package that links a plug-in file (VORN_PLUGIN_LINK) depends on the
# package that owns the file, as dpkg knows it when the package is made, so
# that the link cannot dangle; a file that no package owns is refused.
# The file is asked for by the path linked, then by its real path.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT [==[@vorn_plugin_link_target@]==] STREQUAL "")
  set(vorn_plugin_owner "")
  foreach(vorn_path [==[@vorn_plugin_link_target@]==] [==[@vorn_plugin_real@]==])
    execute_process(COMMAND dpkg -S "${vorn_path}" OUTPUT_VARIABLE vorn_found RESULT_VARIABLE vorn_status
      ERROR_QUIET)
    # "package[:arch][, package...]: path", beside lines about diversions.
    string(REGEX REPLACE "(^|\n)diversion [^\n]*" "" vorn_found "${vorn_found}")
    if(vorn_status EQUAL 0 AND NOT vorn_plugin_owner AND vorn_found MATCHES "(^|\n)([^\n]*): /")
      set(vorn_plugin_owner "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(NOT vorn_plugin_owner)
    message(FATAL_ERROR "The package would link @vorn_plugin_link_target@, which no installed Debian "
      "package owns (dpkg -S): link a packaged plug-in, or configure without -DVORN_PLUGIN_LINK and "
      "link it by hand")
  endif()
  string(REGEX REPLACE ":[a-z0-9-]+" "" vorn_plugin_owner "${vorn_plugin_owner}")
  string(REPLACE ", " " | " vorn_plugin_owner "${vorn_plugin_owner}")
  if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${vorn_plugin_owner}")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${vorn_plugin_owner}")
  endif()
endif()
# What finish_package.cmake needs; SOURCE_DATE_EPOCH, when cpack runs with
# it, comes before the time given here.
set(vorn_package_epoch [==[@vorn_package_epoch@]==])
set(vorn_package_strip [==[@CMAKE_STRIP@]==])
set(vorn_package_readelf [==[@CMAKE_READELF@]==])
set(vorn_package_gzip [==[@VORN_GZIP@]==])
set(vorn_package_license [==[@PROJECT_SOURCE_DIR@/LICENSE]==])
set(vorn_package_copyright [==[@vorn_packaging@/copyright]==])
set(vorn_package_changelog [==[@vorn_packaging@/changelog]==])
set(vorn_package_overrides [==[@PROJECT_SOURCE_DIR@/packaging/lintian-overrides.in]==])
set(vorn_package_libdir [==[@vorn_deb_libdir@]==])
]===])
set(CPACK_PROJECT_CONFIG_FILE ${vorn_cpack_options})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/finish_package.cmake)

include(CPack)
