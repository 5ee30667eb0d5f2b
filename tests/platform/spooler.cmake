kvt_add_test(platform_spooler_tests
  LABELS unit
  SOURCES spooler_test.cpp
  LIBS kvt_platform kvt_test_support)
kvt_add_test(platform_cups_spooler_tests
  LABELS integration threaded
  SOURCES cups_spooler_test.cpp
  LIBS kvt_platform kvt_test_cups)
