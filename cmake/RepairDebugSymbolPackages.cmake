# CPack post-build script: mends the -dbgsym packages that CPack's DEB
# generator makes, so that they pass the same lintian checks as the others.
#  - md5sums lists the files by their absolute paths in CPack's staging tree,
#    so dpkg --verify finds none of them and misses a damaged .debug file:
#    it is written anew with the paths inside the package.
#  - There is no copyright file and no changelog: the documentation
#    directory becomes a link to the main package's, as with debhelper.
#  - The .debug files are not programs (mode 0644, as dh_strip leaves them).
# Runs inside cpack, which hands over CPACK_PACKAGE_FILES.
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package_file MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  get_filename_component(name "${package_file}" NAME_WE)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-repair/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package_file}" "${tree}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${package_file}")
  endif()
  execute_process(COMMAND dpkg-deb --field "${package_file}" Package
                  OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE)

  file(GLOB_RECURSE debug_files "${tree}/usr/lib/debug/*.debug")
  foreach(debug_file IN LISTS debug_files)
    file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  # As debhelper does: the documentation directory is a link to the main
  # package's, which the -dbgsym package depends on in exactly this version.
  string(REGEX REPLACE "-dbgsym$" "" main_package "${package}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${main_package}" "${tree}/usr/share/doc/${package}" SYMBOLIC)

  # Paths relative to the package's root, as dpkg records them.
  execute_process(
    COMMAND sh -c "find usr -type f | LC_ALL=C sort | xargs md5sum > DEBIAN/md5sums"
    WORKING_DIRECTORY "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the md5 sums of ${package}")
  endif()
  # Installed-Size in KiB, counted as dpkg-gencontrol does: each file rounded
  # up, and one for each directory.
  execute_process(
    COMMAND sh -c "find usr -type f -printf '%s\\n' | awk '{ total += int(($1 + 1023) / 1024) } END { print total + 0 }'"
    WORKING_DIRECTORY "${tree}" OUTPUT_VARIABLE file_kib OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND sh -c "find usr -type d | wc -l" WORKING_DIRECTORY "${tree}"
                  OUTPUT_VARIABLE directory_count OUTPUT_STRIP_TRAILING_WHITESPACE)
  math(EXPR installed_size "${file_kib} + ${directory_count}")
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${installed_size}" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")

  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package_file}"
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot build ${package_file} again")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
