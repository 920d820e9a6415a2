# Packages of the installation, made with CPack after a build:
#
#   cpack -G TGZ   a tarball that works wherever it is unpacked, since the
#                  front-ends relocate when they run outside the configured
#                  folders;
#   cpack -G DEB   a Debian package for /usr.
#
# The folders the front-ends search are compiled in, so a Debian package,
# which dpkg unpacks below /usr, must come from a build configured for that
# prefix (-DCMAKE_INSTALL_PREFIX=/usr); its manual pages then name the
# folders it searches.  Included at the end of the top-level list file,
# after every install rule.
#
# A build with VORN_MUSL packs its static programs into the tarball, named
# vorn-<version>-Linux-musl.tar.gz.  The Debian package comes from the
# default build, whose programs use the distribution's C library and name it
# as a dependency; cpack -G DEB refuses a musl build.
set(VORN_PACKAGE_CONTACT "vorn developers <vorn@localhost>" CACHE STRING
  "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR vorn)
set(CPACK_PACKAGE_CONTACT "${VORN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "ar, nm and ranlib front-ends that load the ${CONFIG_PLUGIN_NAME} plug-in for ${CONFIG_TARGET}")
set(CPACK_PACKAGE_DESCRIPTION
  "vorn-ar, vorn-nm and vorn-ranlib find the compiler suite's plug-in and the\n\
target's archiver, symbol lister and archive indexer, and run the tool with the\n\
plug-in loaded, so that objects made for link-time optimisation are archived,\n\
listed and indexed with their symbols.\n\
Target ${CONFIG_TARGET}, suite version ${CONFIG_VERSION}.")
set(CPACK_GENERATOR TGZ)
set(vorn_c_library glibc)
if(VORN_MUSL)
  set(vorn_c_library musl)
  set(CPACK_SYSTEM_NAME "${CMAKE_SYSTEM_NAME}-musl")
endif()
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# dpkg-shlibdeps names the C library the programs link against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# CPack reads this file once per generator, when it knows which one runs.
set(vorn_cpack_options ${CMAKE_CURRENT_BINARY_DIR}/vorn_cpack_options.cmake)
file(CONFIGURE OUTPUT ${vorn_cpack_options} @ONLY CONTENT [==[
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT "@vorn_prefix@" STREQUAL "/usr/")
  message(FATAL_ERROR "A Debian package installs in /usr, but this build's front-ends search "
    "@vorn_prefix@: configure a build with -DCMAKE_INSTALL_PREFIX=/usr for the package")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND "@vorn_c_library@" STREQUAL "musl")
  message(FATAL_ERROR "The Debian package comes from the default build, but this build links the "
    "front-ends statically against musl: configure a build without -DVORN_MUSL=ON for the package")
endif()
]==])
set(CPACK_PROJECT_CONFIG_FILE ${vorn_cpack_options})

include(CPack)
