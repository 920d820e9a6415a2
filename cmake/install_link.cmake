# SPDX-License-Identifier: BSD-2-Clause
# Read by the install script (install(CODE) includes it), for the symbolic
# links that the installation makes.
#
# vorn_install_link(destination target name): the link <name> in the
# folder destination, pointing at target as given.  The destination lies
# below the prefix unless it is absolute, as for the install rules, and
# must exist already; the manifest names the link without DESTDIR.  A
# macro, so that the manifest it adds to is the install script's own.
macro(vorn_install_link destination target name)
  set(vorn_link_dir "${destination}")
  if(NOT IS_ABSOLUTE "${vorn_link_dir}")
    set(vorn_link_dir "${CMAKE_INSTALL_PREFIX}/${vorn_link_dir}")
  endif()
  set(vorn_link_staged "$ENV{DESTDIR}${vorn_link_dir}")
  message(STATUS "Installing: ${vorn_link_staged}/${name} -> ${target}")
  file(REMOVE "${vorn_link_staged}/${name}")
  file(CREATE_LINK "${target}" "${vorn_link_staged}/${name}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vorn_link_dir}/${name}")
endmacro()
