# What an install needs besides the libraries and programs to make a root and a database and to
# run the receiver as a service: the schema files and fmdb-init, the error-code table, a sample
# root (configuration and demo devices), the systemd unit, a logrotate example and the manual
# pages.
set(_data ${CMAKE_INSTALL_DATADIR}/fm_trapfaultapi)

file(GLOB _sql CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/db/*.sql)
install(FILES ${_sql} DESTINATION ${_data}/db)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/fmdb-init DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/apps/fm_trapreceiver/demo/fault_errorcode.xml DESTINATION ${_data}/res)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/sample-root/ DESTINATION ${_data}/sample-root)
install(FILES ${PROJECT_SOURCE_DIR}/apps/fm_trapreceiver/demo/seed_devices.sql DESTINATION ${_data}/sample-root)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate/fm_trapreceiver DESTINATION ${_data}/logrotate)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/fm_trapreceiver.8 ${PROJECT_SOURCE_DIR}/packaging/man/fm_alarmd.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/fmtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit names the installed program by its absolute path, so it is written at install time
# with the prefix the install is made to (cmake --install --prefix may differ from the
# configured one). Staged per prefix: installs to several prefixes may run at once.
foreach(_unit fm_trapreceiver fm_alarmd)
  set(_unit_in ${PROJECT_SOURCE_DIR}/packaging/systemd/${_unit}.service.in)
  install(CODE "
    string(MD5 _fm_stage \"\${CMAKE_INSTALL_PREFIX}\")
    set(_fm_unit \"${PROJECT_BINARY_DIR}/packaging/\${_fm_stage}/${_unit}.service\")
    set(FM_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${_unit_in}\" \"\${_fm_unit}\" @ONLY)
    file(INSTALL \"\${_fm_unit}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/packaging/\${_fm_stage}\")
  ")
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/fm_trapreceiver.sysusers
  DESTINATION lib/sysusers.d RENAME fm_trapreceiver.conf)
