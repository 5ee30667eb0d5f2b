kvt_add_test(platform_files_tests
  LABELS unit
  SOURCES
    paths_test.cpp
    files_test.cpp
    find_test.cpp
    mapping_test.cpp
    file_transfer_test.cpp
  LIBS kvt_platform)

# The output target: files kept or dropped, writers killed, links, FIFOs whose reader comes
# late (a writer and a reader thread, so under ThreadSanitizer too).
kvt_add_test(platform_output_tests
  LABELS unit threaded
  SOURCES output_target_test.cpp
  LIBS kvt_platform)

# Replaces the global allocation, so it is a program of its own.
kvt_add_test(platform_allocation_tests
  LABELS unit
  SOURCES
    allocation_failure_test.cpp
  LIBS kvt_platform)
add_dependencies(platform_allocation_tests kvt_sample_module)
target_compile_definitions(platform_allocation_tests PRIVATE
  KVT_MODULE_PREFIX="${CMAKE_SHARED_MODULE_PREFIX}"
  KVT_MODULE_SUFFIX="${CMAKE_SHARED_MODULE_SUFFIX}")
