# Events, mutexes, semaphores, threads and named shared memory: in-process tests, and tests
# with child processes that are killed while they hold objects.

add_executable(kvt_sync_child sync_child.cpp)
target_link_libraries(kvt_sync_child PRIVATE kvt_platform)

kvt_add_test(platform_sync_unit_tests
  LABELS unit threaded
  SOURCES
    sync_test.cpp
    thread_test.cpp
    shared_memory_test.cpp
  LIBS kvt_platform)

kvt_add_test(platform_sync_integration_tests
  LABELS integration threaded
  SOURCES
    named_objects_test.cpp
  LIBS kvt_platform)
add_dependencies(platform_sync_integration_tests kvt_sync_child)
