# The names the programs and their manual pages are installed under.
# Included after the rules that install them.
#
# Cross toolchains name their tools after the target (riscv64-linux-gnu-ar),
# so the front-ends are also installed as <target>-vorn-ar, -vorn-nm and
# -vorn-ranlib, each a symbolic link to the program beside it, with a link
# to its manual page.  The front-ends of several targets can share one
# prefix when the plain names are left out: the prefixed names are then the
# programs and pages themselves, and no target's front-ends replace
# another's.  A prefixed name relocates like the plain one, since relocation
# goes by the folder the program really lies in.
option(VORN_INSTALL_PLAIN_NAMES
  "Install the programs and manual pages under their plain names too (vorn-ar besides <target>-vorn-ar)" ON)

set(vorn_installed_programs vorn-ar vorn-nm vorn-ranlib)

install(CODE "
set(vorn_names_target [==[${CONFIG_TARGET}]==])
set(vorn_names_plain ${VORN_INSTALL_PLAIN_NAMES})
set(vorn_names_programs ${vorn_installed_programs})
set(vorn_names_bindir [==[${vorn_bin_destination}]==])
set(vorn_names_man1dir [==[${CMAKE_INSTALL_MANDIR}/man1]==])
")
install(CODE [==[
# The prefixed name beside the plain one: a relative link to it, or the
# file itself under the new name.  The destination lies below the prefix
# unless it is absolute, as for the install rules; the manifest names files
# without DESTDIR.  A macro, so that the manifest it keeps up to date is the
# install script's own.
macro(vorn_names_add destination plain prefixed)
  set(vorn_names_dir "${destination}")
  if(NOT IS_ABSOLUTE "${vorn_names_dir}")
    set(vorn_names_dir "${CMAKE_INSTALL_PREFIX}/${vorn_names_dir}")
  endif()
  set(vorn_names_staged "$ENV{DESTDIR}${vorn_names_dir}")
  if(vorn_names_plain)
    message(STATUS "Installing: ${vorn_names_staged}/${prefixed} -> ${plain}")
    file(REMOVE "${vorn_names_staged}/${prefixed}")
    file(CREATE_LINK "${plain}" "${vorn_names_staged}/${prefixed}" SYMBOLIC)
  else()
    message(STATUS "Installing: ${vorn_names_staged}/${prefixed}")
    file(RENAME "${vorn_names_staged}/${plain}" "${vorn_names_staged}/${prefixed}")
    list(REMOVE_ITEM CMAKE_INSTALL_MANIFEST_FILES "${vorn_names_dir}/${plain}")
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vorn_names_dir}/${prefixed}")
endmacro()

foreach(vorn_names_program IN LISTS vorn_names_programs)
  vorn_names_add("${vorn_names_bindir}" "${vorn_names_program}" "${vorn_names_target}-${vorn_names_program}")
  vorn_names_add("${vorn_names_man1dir}" "${vorn_names_program}.1" "${vorn_names_target}-${vorn_names_program}.1")
endforeach()
]==])
