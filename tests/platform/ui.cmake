# The message box and the system log line.
kvt_add_test(platform_ui_tests
  LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_test.cpp
  LIBS kvt_platform)
