# Events, mutexes, semaphores, threads and named shared memory: in-process tests, and tests
# with child processes that are killed while they hold objects.

add_executable(kvt_sync_child sync_child.cpp)
target_link_libraries(kvt_sync_child PRIVATE kvt_platform)

# Gives every discovered test of `target` the labels `labels`: CMake 3.25's test discovery
# flattens a list of labels, so they are set again by a script that CTest reads after it.
function(kvt_sync_labels target labels)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}"
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

kvt_add_test(platform_sync_unit_tests
  LABELS unit
  SOURCES
    sync_test.cpp
    thread_test.cpp
    shared_memory_test.cpp
  LIBS kvt_platform)
kvt_sync_labels(platform_sync_unit_tests "unit\;threaded")

kvt_add_test(platform_sync_integration_tests
  LABELS integration
  SOURCES
    named_objects_test.cpp
  LIBS kvt_platform)
add_dependencies(platform_sync_integration_tests kvt_sync_child)
kvt_sync_labels(platform_sync_integration_tests "integration\;threaded")
