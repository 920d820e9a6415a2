# SPDX-License-Identifier: BSD-2-Clause
# The programs and their manual pages, and the names they are installed
# under.  Included after the programs are defined, from the install rules.
#
# Cross toolchains name their tools after the target (riscv64-linux-gnu-ar),
# so the front-ends are also installed as <target>-vorn-ar, -vorn-nm and
# -vorn-ranlib.  Two layouts, each an install component:
#
#   plain-names     the programs and pages under their plain names, and the
#                   prefixed names as relative symbolic links to them;
#   prefixed-names  the programs and pages under the prefixed names alone,
#                   as files of their own, whose pages name the prefixed
#                   program.
#
# A full installation holds the first, or the second when the plain names
# are left out; the front-ends of several targets can then share one
# prefix, and no target's front-ends replace another's.  The Debian package
# of a cross target always holds the second (see packaging.cmake).  A
# prefixed name relocates like the plain one, since relocation goes by the
# folder the program really lies in.
option(VORN_INSTALL_PLAIN_NAMES
  "Install the programs and manual pages under their plain names too (vorn-ar besides <target>-vorn-ar)" ON)

set(vorn_installed_programs vorn-ar vorn-nm vorn-ranlib)
set(vorn_man1_destination "${CMAKE_INSTALL_MANDIR}/man1")

# Each page twice, naming the plain or the prefixed program, and compressed
# as distributions ship them: without the file's name and time, so that the
# same page gives the same bytes.
find_program(VORN_GZIP gzip REQUIRED)

# The page's name as its NAME line gives it, before the " \-" that ends
# the line.  Linters want text lines of at most 80 bytes and a target's
# name may be of any length, so a long name is cut into pieces of 76 bytes,
# each but the last ended by an escaped newline, which joins them again
# into one input line: the page shows, and the manual's index reads, the
# name whole.
function(vorn_page_name_text name result)
  set(text "")
  string(LENGTH "${name}" length)
  while(length GREATER 76)
    string(SUBSTRING "${name}" 0 76 piece)
    string(SUBSTRING "${name}" 76 -1 name)
    string(APPEND text "${piece}\\\n")
    math(EXPR length "${length} - 76")
  endwhile()
  set(${result} "${text}${name}" PARENT_SCOPE)
endfunction()

set(vorn_compressed_pages)
foreach(program IN LISTS vorn_installed_programs)
  foreach(VORN_PAGE_NAME ${program} ${CONFIG_TARGET}-${program})
    vorn_page_name_text("${VORN_PAGE_NAME}" VORN_PAGE_NAME_TEXT)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${VORN_PAGE_NAME}.1)
    configure_file(man/${program}.1 ${page} @ONLY)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${VORN_GZIP} -9 -n -k -f ${page}
      DEPENDS ${page}
      COMMENT "Compressing ${VORN_PAGE_NAME}.1"
      VERBATIM)
    list(APPEND vorn_compressed_pages ${page}.gz)
  endforeach()
endforeach()
add_custom_target(vorn_man_pages ALL DEPENDS ${vorn_compressed_pages})

if(VORN_INSTALL_PLAIN_NAMES)
  install(TARGETS ${vorn_installed_programs} RUNTIME DESTINATION "${vorn_bin_destination}"
    COMPONENT plain-names)
  foreach(program IN LISTS vorn_installed_programs)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1.gz DESTINATION "${vorn_man1_destination}"
      COMPONENT plain-names)
  endforeach()

  install(CODE "
set(vorn_names_target [==[${CONFIG_TARGET}]==])
set(vorn_names_programs ${vorn_installed_programs})
set(vorn_names_bindir [==[${vorn_bin_destination}]==])
set(vorn_names_man1dir [==[${vorn_man1_destination}]==])
set(vorn_install_link_script [==[${vorn_install_link_script}]==])
" COMPONENT plain-names)
  install(CODE [==[
# The prefixed name as a relative link to the plain one beside it.
include("${vorn_install_link_script}")
foreach(vorn_names_program IN LISTS vorn_names_programs)
  vorn_install_link("${vorn_names_bindir}" "${vorn_names_program}" "${vorn_names_target}-${vorn_names_program}")
  vorn_install_link("${vorn_names_man1dir}" "${vorn_names_program}.1.gz"
    "${vorn_names_target}-${vorn_names_program}.1.gz")
endforeach()
]==] COMPONENT plain-names)
  # Installed only when asked for by name, as the Debian package of a cross
  # target does.
  set(vorn_prefixed_only EXCLUDE_FROM_ALL)
endif()

foreach(program IN LISTS vorn_installed_programs)
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION "${vorn_bin_destination}"
    RENAME ${CONFIG_TARGET}-${program} COMPONENT prefixed-names ${vorn_prefixed_only})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${CONFIG_TARGET}-${program}.1.gz
    DESTINATION "${vorn_man1_destination}" COMPONENT prefixed-names ${vorn_prefixed_only})
endforeach()
