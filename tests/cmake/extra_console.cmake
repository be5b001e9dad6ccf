# Browser tests of the alarm console: Debian's chromium, headless, driven by playwright-core
# (tests/console/node_modules, put there by scripts/install-deps.sh with npm ci from the
# committed lock file), against a real fm_trapreceiver and fm_alarmd on SQLite. They run in
# every preset: under the sanitizers they drive fm_alarmd's page, stream and actions too.
if(FM_BUILD_APPS)
  find_program(FM_NODE node)
  if(NOT FM_NODE)
    set(FM_NODE node)  # the tests then fail, saying so: scripts/install-deps.sh installs it
  endif()
  foreach(_case live_and_safe actions_and_sites ten_thousand)
    add_test(NAME AlarmConsole.${_case}
      COMMAND ${FM_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/console/console_e2e.mjs --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(AlarmConsole.${_case} PROPERTIES TIMEOUT 240 LABELS "e2e;browser")
  endforeach()
endif()
