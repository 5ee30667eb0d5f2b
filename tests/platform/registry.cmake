# The registry: in-process tests, and writers in several processes at once.
kvt_add_test(platform_registry_tests
  LABELS unit threaded
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  LIBS kvt_platform)

add_executable(kvt_registry_child ${CMAKE_CURRENT_LIST_DIR}/registry_child.cpp)
target_link_libraries(kvt_registry_child PRIVATE kvt_platform)

kvt_add_test(platform_registry_integration_tests
  LABELS integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_processes_test.cpp
  LIBS kvt_platform)
add_dependencies(platform_registry_integration_tests kvt_registry_child)
