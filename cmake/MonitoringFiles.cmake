# What the tool's package ships for monitoring besides vekcertprov-status:
#
#   /lib/systemd/system/vekcertprov-status.{service,timer}   the textfile refresh
#   /lib/systemd/system/vekcertprov-verify.{service,timer}   the daily live proof
#   /usr/share/vekcertprov/prometheus/vekcertprov.rules.yml  the alert rules
#   /usr/share/doc/vekcertprov/examples/                     check commands, sudoers,
#                                                            the settings file
#
# The units are filled in with the build's fixed paths.
set(VEK_TEXTFILE_DIRECTORY "/var/lib/prometheus/node-exporter" CACHE STRING
  "node_exporter's textfile directory that vekcertprov-status.service writes into")
set(VEK_SYSTEMD_UNIT_DIRECTORY "/lib/systemd/system")
# The live proof may move a run's unconfirmed bundle into place there.
get_filename_component(VEK_BUNDLE_DIRECTORY "${VEK_BUNDLE_PATH}" DIRECTORY)

# The program's path depends on the prefix of the install (cmake --install
# --prefix, or /usr when cpack packages), so it is filled in at install time;
# the rest at configure time.
set(VEK_UNITS vekcertprov-status.service vekcertprov-status.timer
  vekcertprov-verify.service vekcertprov-verify.timer)
set(VEK_STATUS_PROGRAM "@VEK_STATUS_PROGRAM@")
foreach(unit ${VEK_UNITS})
  configure_file("${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}.in"
    "${PROJECT_BINARY_DIR}/packaging/systemd/${unit}.in" @ONLY)
endforeach()
unset(VEK_STATUS_PROGRAM)
install(CODE "
  set(VEK_STATUS_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/vekcertprov-status\")
  foreach(unit ${VEK_UNITS})
    configure_file(\"${PROJECT_BINARY_DIR}/packaging/systemd/\${unit}.in\"
      \"${PROJECT_BINARY_DIR}/packaging/systemd/installed/\${unit}\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/systemd/installed/\${unit}\"
      DESTINATION \"${VEK_SYSTEMD_UNIT_DIRECTORY}\"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
" COMPONENT tool)

install(FILES "${PROJECT_SOURCE_DIR}/packaging/prometheus/vekcertprov.rules.yml"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/vekcertprov/prometheus" COMPONENT tool)

install(FILES
  "${PROJECT_SOURCE_DIR}/packaging/examples/icinga2-vekcertprov.conf"
  "${PROJECT_SOURCE_DIR}/packaging/examples/nagios-vekcertprov.cfg"
  "${PROJECT_SOURCE_DIR}/packaging/examples/sudoers"
  "${PROJECT_SOURCE_DIR}/packaging/examples/status.conf"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vekcertprov/examples" COMPONENT tool)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/examples/krvekkcs.conf"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/vekcertprov-standins/examples" COMPONENT standins)
