# The registry: in-process tests, and writers in several processes at once.
kvt_add_test(platform_registry_tests
  LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  LIBS kvt_platform)
