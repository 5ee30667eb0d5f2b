kvt_add_test(platform_files_tests
  LABELS unit
  SOURCES
    paths_test.cpp
    files_test.cpp
    find_test.cpp
    mapping_test.cpp
  LIBS kvt_platform)
