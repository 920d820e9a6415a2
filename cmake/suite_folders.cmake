# SPDX-License-Identifier: BSD-2-Clause
# The folders an installation holds beside the programs and pages, with
# either layout of the names (so in no component of their own), and the
# files in them:
#
#   <libdir><target>/<version>/      the versioned library folder, which
#                                    the front-ends climb through to the
#                                    target's tool folder
#                                    (<version>/<CONFIG_TOOLDIR_UP><target>/bin/);
#   <libexecdir><target>/<version>/  the plug-in folder, where the suite's
#                                    plug-in is placed or linked under
#                                    CONFIG_PLUGIN_NAME;
#   <libdir>bin/                     the folder of links for PATH (below).
#
# Both versioned folders must exist even when nothing of the suite lies in
# them, so each holds a note, ABOUT, that says what it is for: a copy of
# the installation that drops empty folders (a version control system, or
# a build system that copies only the files it is told of) keeps them.
# (Not README: lintian takes a README outside /usr/share/doc for
# documentation.)
#
# VORN_PLUGIN_LINK names a plug-in file that the installation links into
# the plug-in folder under CONFIG_PLUGIN_NAME, so that the front-ends work
# once installed; the Debian package then depends on the package that owns
# the file (packaging.cmake).
#
# The folder of links holds <target>-ar, -nm and -ranlib and, for the
# host's own target (CONFIG_TARGET exactly as the C compiler's
# -dumpmachine prints it), also ar, nm and ranlib, each a link to the
# front-end's target-prefixed name, which every layout installs.  Put
# first in PATH, it makes every build that runs the tools by those names
# run the front-ends; a front-end never takes its own file for its tool,
# so its search along PATH goes on past the folder to the real tool.
#
# Included from the install rules, after vorn_install_destination and
# before the names and pages (install_names.cmake), which use
# vorn_install_link_script and the folders named here.

# The installation's links are made by the install script, with this
# macro file beside it.
set(vorn_install_link_script ${CMAKE_CURRENT_BINARY_DIR}/install_link.cmake)
configure_file(cmake/install_link.cmake ${vorn_install_link_script} COPYONLY)

set(vorn_host_target OFF)
if(CONFIG_TARGET STREQUAL vorn_compiler_machine)
  set(vorn_host_target ON)
endif()

# A file made from a template whose opening comment, up to its first empty
# line, is the template's own and is left out.
function(vorn_package_file template output)
  file(READ "${template}" text)
  string(REGEX REPLACE "^(#[^\n]*\n)+\n" "" text "${text}")
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${output}" "${text}")
endfunction()

set(VORN_PLUGIN_DIR "${CONFIG_LIBEXECDIR}${CONFIG_TARGET}/${CONFIG_VERSION}/")
set(VORN_LINKS_DIR "${CONFIG_LIBDIR}bin/")
vorn_install_destination(vorn_plugin_destination "${VORN_PLUGIN_DIR}")
vorn_install_destination(vorn_links_destination "${VORN_LINKS_DIR}")

set(vorn_folder_notes ${CMAKE_CURRENT_BINARY_DIR}/folder-notes)
vorn_package_file(packaging/library-folder.about.in ${vorn_folder_notes}/library/ABOUT)
vorn_package_file(packaging/plugin-folder.about.in ${vorn_folder_notes}/plugin/ABOUT)
foreach(folder lib plugin links)
  install(DIRECTORY DESTINATION "${vorn_${folder}_destination}"
    DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
endforeach()
install(FILES ${vorn_folder_notes}/library/ABOUT DESTINATION "${vorn_lib_destination}")
install(FILES ${vorn_folder_notes}/plugin/ABOUT DESTINATION "${vorn_plugin_destination}")

set(VORN_PLUGIN_LINK "" CACHE FILEPATH
  "A plug-in file to link into the plug-in folder under CONFIG_PLUGIN_NAME when installing")
set(vorn_plugin_link_target "")
if(VORN_PLUGIN_LINK)
  if(NOT IS_ABSOLUTE "${VORN_PLUGIN_LINK}" OR IS_DIRECTORY "${VORN_PLUGIN_LINK}"
     OR NOT EXISTS "${VORN_PLUGIN_LINK}")
    message(FATAL_ERROR "VORN_PLUGIN_LINK must name a plug-in file by its absolute path: ${VORN_PLUGIN_LINK}")
  endif()
  # The path without "." and ".." steps, where it names the same file
  # (a ".." after a linked folder would not).
  set(vorn_plugin_link_target "${VORN_PLUGIN_LINK}")
  cmake_path(NORMAL_PATH vorn_plugin_link_target)
  file(REAL_PATH "${VORN_PLUGIN_LINK}" vorn_plugin_real)
  file(REAL_PATH "${vorn_plugin_link_target}" vorn_plugin_normal_real)
  if(NOT vorn_plugin_real STREQUAL vorn_plugin_normal_real)
    set(vorn_plugin_link_target "${VORN_PLUGIN_LINK}")
  endif()
endif()

# The links' targets: relative to the links folder where both folders move
# with the prefix, or both stay; the absolute path of the programs where
# only one of them does.
file(RELATIVE_PATH vorn_links_to_bin "${VORN_LINKS_DIR}" "${CONFIG_BINDIR}")
string(REGEX REPLACE "([^/])$" "\\1/" vorn_links_to_bin "${vorn_links_to_bin}")
set(vorn_bin_moves OFF)
set(vorn_links_move OFF)
if(NOT IS_ABSOLUTE "${vorn_bin_destination}")
  set(vorn_bin_moves ON)
endif()
if(NOT IS_ABSOLUTE "${vorn_links_destination}")
  set(vorn_links_move ON)
endif()
if(NOT vorn_bin_moves STREQUAL vorn_links_move)
  set(vorn_links_to_bin "${CONFIG_BINDIR}")
endif()
set(vorn_link_names)
foreach(tool ar nm ranlib)
  list(APPEND vorn_link_names "${CONFIG_TARGET}-${tool}=${vorn_links_to_bin}${CONFIG_TARGET}-vorn-${tool}")
  if(vorn_host_target)
    list(APPEND vorn_link_names "${tool}=${vorn_links_to_bin}${CONFIG_TARGET}-vorn-${tool}")
  endif()
endforeach()

install(CODE "
set(vorn_links_destination [==[${vorn_links_destination}]==])
set(vorn_link_names [==[${vorn_link_names}]==])
set(vorn_plugin_destination [==[${vorn_plugin_destination}]==])
set(vorn_plugin_link_name [==[${CONFIG_PLUGIN_NAME}]==])
set(vorn_plugin_link_target [==[${vorn_plugin_link_target}]==])
include([==[${vorn_install_link_script}]==])
")
install(CODE [==[
foreach(vorn_link IN LISTS vorn_link_names)
  string(REGEX REPLACE "=.*" "" vorn_link_name "${vorn_link}")
  string(REGEX REPLACE "^[^=]*=" "" vorn_link_target "${vorn_link}")
  vorn_install_link("${vorn_links_destination}" "${vorn_link_target}" "${vorn_link_name}")
endforeach()
if(vorn_plugin_link_target)
  vorn_install_link("${vorn_plugin_destination}" "${vorn_plugin_link_target}" "${vorn_plugin_link_name}")
endif()
]==])
