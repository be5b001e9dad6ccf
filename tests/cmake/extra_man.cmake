# The manual pages: they render without warnings and describe every key, option and command.
if(FM_BUILD_APPS)
  add_test(NAME ManPages.pages_render_and_cover
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/man_pages.py --build ${PROJECT_BINARY_DIR}
            --source ${PROJECT_SOURCE_DIR} pages_render_and_cover)
  set_tests_properties(ManPages.pages_render_and_cover PROPERTIES TIMEOUT 60)
endif()
