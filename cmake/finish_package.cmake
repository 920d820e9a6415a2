# SPDX-License-Identifier: BSD-2-Clause
#
# Run by CPack after it made a package (CPACK_POST_BUILD_SCRIPTS), with the
# variables of packaging.cmake.  CPack packs members in the order the file
# system lists them, with the modes the umask left and, in a Debian
# package, an Installed-Size the file system counted; so each package is
# unpacked and made again from its files alone:
#
#   - every program stripped of its symbols and the compiler's .comment;
#   - folders 0755, files 0755 or 0644 as they are executable or not;
#   - members sorted by name, owned by root, timed at SOURCE_DATE_EPOCH
#     (the release date when it is unset);
#   - gzip without a file name or time;
#   - the tarball given the licence as LICENSE, and the Debian package its
#     copyright file, changelog and lintian overrides, its md5sums made
#     again, and its Installed-Size counted from the files as
#     dpkg-gencontrol counts them.

# CPack runs this without the policies of the project.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20)

function(vorn_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status}): ${error}")
  endif()
endfunction()

set(epoch "${vorn_package_epoch}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")

# The files below root whose first bytes are an ELF header.
function(vorn_elf_files out root)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/*")
  set(elf)
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${file}")
      file(READ "${file}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        list(APPEND elf "${file}")
      endif()
    endif()
  endforeach()
  set(${out} ${elf} PARENT_SCOPE)
endfunction()

# Strips the programs and fixes every mode and time below root.
function(vorn_normalise root)
  vorn_elf_files(programs "${root}")
  foreach(program IN LISTS programs)
    vorn_run("${vorn_package_strip}" --remove-section=.comment "${program}")
  endforeach()
  vorn_run(chmod -R u=rwX,go=rX "${root}")
  vorn_run(find "${root}" -exec touch -h -d "@${epoch}" {} +)
endfunction()

# The Debian package's overrides: one for each segment the versioned
# library folder's path repeats (the host's target is also the name of its
# multiarch library folder), and one for each program linked without
# BIND_NOW.  A paragraph of the template whose overrides are not needed
# goes.
function(vorn_overrides out root package)
  set(VORN_DEB_PACKAGE "${package}")

  set(repeated)
  set(path "")
  string(REPLACE "/" ";" segments "${vorn_package_libdir}")
  set(seen)
  foreach(segment IN LISTS segments)
    string(APPEND path "${segment}/")
    if(segment IN_LIST seen)
      list(APPEND repeated "${package}: repeated-path-segment ${segment} [${path}]")
    endif()
    list(APPEND seen "${segment}")
  endforeach()

  vorn_elf_files(programs "${root}")
  set(bindnow)
  foreach(program IN LISTS programs)
    execute_process(COMMAND "${vorn_package_readelf}" -d "${program}" OUTPUT_VARIABLE dynamic)
    if(NOT dynamic MATCHES "BIND_NOW|FLAGS_1[^\n]*NOW")
      file(RELATIVE_PATH path "${root}" "${program}")
      list(APPEND bindnow "${package}: hardening-no-bindnow [${path}]")
    endif()
  endforeach()

  file(READ "${vorn_package_overrides}" text)
  string(REGEX REPLACE "^(#[^\n]*\n)+\n" "" text "${text}")
  foreach(part REPEATED BINDNOW)
    string(TOLOWER "${part}" overrides)
    if(${overrides})
      list(JOIN ${overrides} "\n" VORN_${part}_OVERRIDES)
    else()
      string(REGEX REPLACE "(^|\n)(#[^\n]*\n)+@VORN_${part}_OVERRIDES@\n" "" text "${text}")
    endif()
  endforeach()
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${out}" "${text}")
endfunction()

# A Debian package's links, as its policy has them: an absolute link to a
# file below the same top-level folder becomes relative (the installation
# links the plug-in by its absolute path, which a moved installation
# keeps).
function(vorn_relative_links root)
  file(GLOB_RECURSE entries LIST_DIRECTORIES false "${root}/*")
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK "${entry}")
      file(READ_SYMLINK "${entry}" target)
      file(RELATIVE_PATH link "${root}" "${entry}")
      string(REGEX MATCH "^[^/]+" link_top "${link}")
      string(REGEX MATCH "^/[^/]+" target_top "${target}")
      if(target_top STREQUAL "/${link_top}")
        get_filename_component(folder "/${link}" DIRECTORY)
        file(RELATIVE_PATH relative "${folder}" "${target}")
        file(REMOVE "${entry}")
        file(CREATE_LINK "${relative}" "${entry}" SYMBOLIC)
      endif()
    endif()
  endforeach()
endfunction()

# Installed-Size as dpkg-gencontrol counts it: each file and link in KiB,
# rounded up, and each folder, the top one too, as one.
function(vorn_installed_size out root)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
  set(size 1)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK "${entry}")
      file(READ_SYMLINK "${entry}" target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY "${entry}")
      set(bytes 1)
    else()
      file(SIZE "${entry}" bytes)
    endif()
    math(EXPR size "${size} + (${bytes} + 1023) / 1024")
  endforeach()
  set(${out} ${size} PARENT_SCOPE)
endfunction()

foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/_vorn_finish")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/tree")
  if(CPACK_GENERATOR STREQUAL "TGZ")
    vorn_run(tar -xzf "${package_file}" -C "${work}/tree")
    file(COPY_FILE "${vorn_package_license}" "${work}/tree/${CPACK_PACKAGE_FILE_NAME}/LICENSE")
    vorn_normalise("${work}/tree")
    vorn_run(tar --create --file "${work}/package.tar" --directory "${work}/tree" --sort=name --format=gnu
      --owner=0 --group=0 --numeric-owner --mtime=@${epoch} "${CPACK_PACKAGE_FILE_NAME}")
    execute_process(COMMAND "${vorn_package_gzip}" -9 -n -c "${work}/package.tar"
      OUTPUT_FILE "${package_file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "compressing ${package_file} failed")
    endif()
  elseif(CPACK_GENERATOR STREQUAL "DEB")
    set(tree "${work}/tree")
    vorn_run(dpkg-deb --raw-extract "${package_file}" "${tree}")
    set(package "${CPACK_DEBIAN_PACKAGE_NAME}")
    set(doc "${tree}/usr/share/doc/${package}")
    file(MAKE_DIRECTORY "${doc}" "${tree}/usr/share/lintian/overrides")
    file(COPY_FILE "${vorn_package_copyright}" "${doc}/copyright")
    execute_process(COMMAND "${vorn_package_gzip}" -9 -n -c "${vorn_package_changelog}"
      OUTPUT_FILE "${doc}/changelog.gz" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "compressing the changelog failed")
    endif()
    # The control files stay apart from the files the package installs.
    file(RENAME "${tree}/DEBIAN" "${work}/DEBIAN")
    vorn_overrides("${tree}/usr/share/lintian/overrides/${package}" "${tree}" "${package}")
    vorn_relative_links("${tree}")
    vorn_normalise("${tree}")

    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
    list(SORT files)
    set(md5sums "")
    foreach(file IN LISTS files)
      if(NOT IS_SYMLINK "${tree}/${file}")
        file(MD5 "${tree}/${file}" sum)
        string(APPEND md5sums "${sum}  ${file}\n")
      endif()
    endforeach()
    file(WRITE "${work}/DEBIAN/md5sums" "${md5sums}")
    vorn_installed_size(size "${tree}")
    file(READ "${work}/DEBIAN/control" control)
    string(REGEX REPLACE "(^|\n)Installed-Size: [0-9]+\n" "\\1Installed-Size: ${size}\n" control "${control}")
    file(WRITE "${work}/DEBIAN/control" "${control}")
    file(RENAME "${work}/DEBIAN" "${tree}/DEBIAN")
    vorn_normalise("${tree}/DEBIAN")
    vorn_run(dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package_file}")
  endif()
  file(REMOVE_RECURSE "${work}")
endforeach()
cmake_policy(POP)
