kvt_add_test(platform_spooler_tests
  LABELS unit
  SOURCES spooler_test.cpp
  LIBS kvt_platform kvt_test_support)
