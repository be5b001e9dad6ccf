# Installed CMake package and pkg-config file, so a server process can
# find_package(fm_trapfaultapi) and link fm_trapfaultapi::fm_trapfaultapi.
include(CMakePackageConfigHelpers)
set(_cfgdir ${CMAKE_INSTALL_LIBDIR}/cmake/fm_trapfaultapi)
install(EXPORT fm_trapfaultapiTargets NAMESPACE fm_trapfaultapi:: DESTINATION ${_cfgdir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fm_trapfaultapiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fm_trapfaultapiConfig.cmake INSTALL_DESTINATION ${_cfgdir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fm_trapfaultapiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fm_trapfaultapiConfig.cmake
  ${PROJECT_BINARY_DIR}/fm_trapfaultapiConfigVersion.cmake DESTINATION ${_cfgdir})

get_property(_platform GLOBAL PROPERTY FM_PLATFORM_TARGETS)
set(FM_PC_LIBS "-lfm_trapfaultapi")
foreach(_t IN LISTS _platform)
  string(APPEND FM_PC_LIBS " -l${_t}")
endforeach()
file(RELATIVE_PATH FM_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/fm_trapfaultapi.pc.in ${PROJECT_BINARY_DIR}/fm_trapfaultapi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fm_trapfaultapi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
