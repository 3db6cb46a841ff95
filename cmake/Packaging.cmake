# Man page and Debian packages.
#
#   vekcertprov           component "tool": the tool and vekcertprov-status in
#                         sbin, vekcertprov(8) and vekcertprov-status(8), the
#                         bundle's directory (0700) and the state directory
#                         of the run record (0755), the systemd units and
#                         alert rules of cmake/MonitoringFiles.cmake, the
#                         README and examples; enables vekcertprov-status.timer;
#                         removes the bundle and the record on purge
#   vekcertprov-standins  component "standins": the stand-ins of the platform's
#                         libkrsupt.so.3 and libkrvekkcs.so.3 in
#                         ${VEK_PLATFORM_LIBDIR}, the agent's ini directory
#                         and the ipmi_sim module
#
# Each comes with a -dbgsym package holding the debug information that is
# stripped from its binaries, and with copyright, changelog.Debian.gz and
# lintian overrides for what the platform fixes. cpack writes below
# ${PROJECT_BINARY_DIR}/packages.
#
# The tool depends on the two platform libraries by their Debian library
# package names (libkrsupt3, libkrvekkcs3), not on the stand-ins: the stand-ins
# provide those names, and so can a packaged platform, so hosts that carry
# the platform's own libraries never get them replaced by stand-ins. The
# stand-ins conflict with any other provider, which would ship the same files
# in the same directory. Everything else comes from dpkg-shlibdeps
# (libc6, libssl3, libstdc++6, libfreeipmi17, and the sanitizer runtimes in a
# sanitizer build).

# The man pages, with the shared EXIT STATUS section put in
# (build/<preset>/docs/<page>.8, for man -l), and the changelogs, compressed
# as Debian installs them.
find_program(VEK_GZIP gzip REQUIRED)
set(VEK_SHARED_SECTION "${PROJECT_SOURCE_DIR}/docs/exit-status.man")
foreach(page vekcertprov vekcertprov-status)
  set(source "${PROJECT_SOURCE_DIR}/docs/${page}.8")
  set(filled "${PROJECT_BINARY_DIR}/docs/${page}.8")
  set(compressed "${PROJECT_BINARY_DIR}/docs/${page}.8.gz")
  add_custom_command(
    OUTPUT "${filled}" "${compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/docs"
    COMMAND ${CMAKE_COMMAND} -DPAGE=${source} -DSECTION=${VEK_SHARED_SECTION} -DOUTPUT=${filled}
      -P "${PROJECT_SOURCE_DIR}/cmake/FillManPage.cmake"
    # -n leaves name and time stamp out, so the same page gives the same bytes.
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" "${VEK_GZIP}" "${filled}" "${compressed}"
    DEPENDS "${source}" "${VEK_SHARED_SECTION}" "${PROJECT_SOURCE_DIR}/cmake/FillManPage.cmake"
    COMMENT "Filling in and compressing ${page}.8"
    VERBATIM)
  add_custom_target(${page}_man_page ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT tool)
endforeach()

include(cmake/MonitoringFiles.cmake)

set(VEK_DEBIAN_RELEASE 1)
set(VEK_DEBIAN_VERSION "${PROJECT_VERSION}-${VEK_DEBIAN_RELEASE}")
set(VEK_PACKAGING_SOURCE "${PROJECT_SOURCE_DIR}/packaging/debian")
set(VEK_PACKAGING_BINARY "${PROJECT_BINARY_DIR}/packaging")

configure_file("${VEK_PACKAGING_SOURCE}/changelog.in" "${VEK_PACKAGING_BINARY}/changelog" @ONLY)
set(VEK_CHANGELOG "${VEK_PACKAGING_BINARY}/changelog.Debian.gz")
add_custom_command(
  OUTPUT "${VEK_CHANGELOG}"
  COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" "${VEK_GZIP}" "${VEK_PACKAGING_BINARY}/changelog" "${VEK_CHANGELOG}"
  DEPENDS "${VEK_PACKAGING_BINARY}/changelog"
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(vekcertprov_changelog ALL DEPENDS "${VEK_CHANGELOG}")

# The bundle's directory, shipped empty and private; the stand-ins ship the
# agent's ini directory, where the tool sets its flag.
get_filename_component(VEK_BUNDLE_DIRECTORY "${VEK_BUNDLE_PATH}" DIRECTORY)
get_filename_component(VEK_BUNDLE_NAME "${VEK_BUNDLE_PATH}" NAME)
string(REGEX REPLACE "^/" "" VEK_BUNDLE_DIRECTORY_RELATIVE "${VEK_BUNDLE_DIRECTORY}")
string(REGEX REPLACE "^/" "" VEK_AGENT_DIRECTORY_RELATIVE "${VEK_AGENT_DIRECTORY}")
file(MAKE_DIRECTORY "${VEK_PACKAGING_BINARY}/empty")
if(IS_ABSOLUTE "${VEK_BUNDLE_DIRECTORY}")
  install(DIRECTORY "${VEK_PACKAGING_BINARY}/empty/" DESTINATION "${VEK_BUNDLE_DIRECTORY}"
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    COMPONENT tool)
endif()
install(DIRECTORY "${VEK_PACKAGING_BINARY}/empty/" DESTINATION "${VEK_AGENT_DIRECTORY}/ini"
  COMPONENT standins)
# The run record's directory: readable by all, so that monitoring can read
# the record (which holds nothing secret) without root.
if(IS_ABSOLUTE "${VEK_STATE_DIRECTORY}")
  install(DIRECTORY "${VEK_PACKAGING_BINARY}/empty/" DESTINATION "${VEK_STATE_DIRECTORY}"
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE
    COMPONENT tool)
endif()

foreach(package vekcertprov vekcertprov-standins)
  if(package STREQUAL "vekcertprov")
    set(component tool)
  else()
    set(component standins)
  endif()
  configure_file("${VEK_PACKAGING_SOURCE}/lintian/${package}.in"
    "${VEK_PACKAGING_BINARY}/lintian/${package}" @ONLY)
  install(FILES "${VEK_PACKAGING_BINARY}/lintian/${package}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" COMPONENT ${component})
  install(FILES "${VEK_PACKAGING_SOURCE}/copyright" "${VEK_CHANGELOG}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vekcertprov" COMPONENT tool)
install(FILES "${PROJECT_SOURCE_DIR}/standins/krvekkcs/README.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vekcertprov-standins" RENAME README.krvekkcs.md
  COMPONENT standins)
install(FILES "${PROJECT_SOURCE_DIR}/standins/krsupt/README.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vekcertprov-standins" RENAME README.krsupt.md
  COMPONENT standins)
install(FILES "${PROJECT_SOURCE_DIR}/simulator/README.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vekcertprov-standins" RENAME README.simulator.md
  COMPONENT standins)

foreach(script postinst prerm postrm)
  configure_file("${VEK_PACKAGING_SOURCE}/vekcertprov.${script}.in"
    "${VEK_PACKAGING_BINARY}/tool/${script}"
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vekcertprov")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quibro Inc.")
set(CPACK_PACKAGE_CONTACT "Quibro Vek host agent team <vek-agent@quibro.invalid>")
# Each package's summary is the first line of its component description; an
# overall summary would be put in front of both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
# CPack strips the binaries itself while it moves their debug information
# into the -dbgsym packages; stripping at install would leave nothing to move.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# CPack's -dbgsym packages need mending (see the script).
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/RepairDebugSymbolPackages.cmake")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${VEK_DEBIAN_RELEASE}")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool standins)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "vekcertprov")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libkrsupt3, libkrvekkcs3")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
  "${VEK_PACKAGING_BINARY}/tool/postinst;${VEK_PACKAGING_BINARY}/tool/prerm;${VEK_PACKAGING_BINARY}/tool/postrm")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "BMC TLS client certificate provisioning for the Vek host agent\n"
  "vekcertprov generates an RSA key pair and a self-signed client certificate,\n"
  "keeps them in a PKCS#12 bundle, uploads the certificate to the baseboard\n"
  "management controller through an OEM IPMI command and marks the controller\n"
  "as TLS-capable in the agent's configuration.")
string(JOIN "" CPACK_COMPONENT_TOOL_DESCRIPTION ${CPACK_COMPONENT_TOOL_DESCRIPTION})

set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME "vekcertprov-standins")
set(CPACK_DEBIAN_STANDINS_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_STANDINS_PACKAGE_PROVIDES "libkrsupt3 (= 3.0.0), libkrvekkcs3 (= 3.0.0)")
set(CPACK_DEBIAN_STANDINS_PACKAGE_CONFLICTS "libkrsupt3, libkrvekkcs3")
# The simulator module is loaded by OpenIPMI's ipmi_sim.
# python3: the start script's free-port rule.
set(CPACK_DEBIAN_STANDINS_PACKAGE_RECOMMENDS "openipmi, python3")
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
  "Stand-ins of the Vek platform libraries and a simulated controller\n"
  "Replacements for the host support library libkrsupt.so.3 and the IPMI\n"
  "command library libkrvekkcs.so.3, installed where vekcertprov looks for\n"
  "them, and a module for OpenIPMI's ipmi_sim that answers the OEM\n"
  "certificate command, for test and development hosts without the platform.")
string(JOIN "" CPACK_COMPONENT_STANDINS_DESCRIPTION ${CPACK_COMPONENT_STANDINS_DESCRIPTION})

# dpkg-shlibdeps has to find the platform libraries that the tool needs; they
# are not installed on the build host, so point it at the stand-ins in the
# build tree. It takes them as private libraries and adds nothing for them.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake")
file(GENERATE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" CONTENT
  "set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS \"$<TARGET_FILE_DIR:krsupt>;$<TARGET_FILE_DIR:krvekkcs>\")\n")

include(CPack)
