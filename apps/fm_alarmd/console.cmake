# The alarm console's files (console/) built into fm_alarmd: console_pages.cpp serves them.
file(GLOB _console_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/console/*.html
  ${CMAKE_CURRENT_SOURCE_DIR}/console/*.css ${CMAKE_CURRENT_SOURCE_DIR}/console/*.js
  ${CMAKE_CURRENT_SOURCE_DIR}/console/*.svg)
set(_console_assets ${CMAKE_CURRENT_BINARY_DIR}/console_assets.cpp)
add_custom_command(OUTPUT ${_console_assets}
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_CURRENT_SOURCE_DIR}/console -DOUT=${_console_assets}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_console.cmake
  DEPENDS ${_console_files} ${CMAKE_CURRENT_SOURCE_DIR}/embed_console.cmake
  COMMENT "Building the alarm console into fm_alarmd")
target_sources(fm_alarmd_core PRIVATE console_pages.cpp ${_console_assets})
