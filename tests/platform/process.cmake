# Processes, modules, profile files and time: the tests, the program that reports how it was
# started, and the sample module with its damaged variants.

add_executable(argv_report fixtures/argv_report.cpp)

# The module and its variants: hidden symbols, so that only the table and named exports show.
function(kvt_sample_module name damage)
  add_library(${name} MODULE fixtures/sample_module.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform/include)
  target_compile_definitions(${name} PRIVATE KVT_SAMPLE_DAMAGE=${damage})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
kvt_sample_module(kvt_sample_module 0)
kvt_sample_module(kvt_sample_bad_magic 1)
kvt_sample_module(kvt_sample_bad_ordinal 2)
kvt_sample_module(kvt_sample_ordinal_twice 3)
kvt_sample_module(kvt_sample_null_list 4)

kvt_add_test(platform_process_unit_tests
  LABELS unit
  SOURCES
    profile_test.cpp
    clock_test.cpp
    time_zone_test.cpp
  LIBS kvt_platform)

kvt_add_test(platform_process_integration_tests
  LABELS integration
  SOURCES
    process_test.cpp
    module_test.cpp
  LIBS kvt_platform kvt_test_support)
add_dependencies(platform_process_integration_tests argv_report kvt_sample_module
  kvt_sample_bad_magic kvt_sample_bad_ordinal kvt_sample_ordinal_twice kvt_sample_null_list)
target_compile_definitions(platform_process_integration_tests PRIVATE
  KVT_MODULE_PREFIX="${CMAKE_SHARED_MODULE_PREFIX}"
  KVT_MODULE_SUFFIX="${CMAKE_SHARED_MODULE_SUFFIX}")

# Modules kept loaded between uses: process-wide once switched on, so a program of its own.
kvt_add_test(platform_resident_module_tests
  LABELS integration
  SOURCES module_cache_test.cpp
  LIBS kvt_platform)
add_dependencies(platform_resident_module_tests kvt_sample_module)
target_compile_definitions(platform_resident_module_tests PRIVATE
  KVT_MODULE_PREFIX="${CMAKE_SHARED_MODULE_PREFIX}"
  KVT_MODULE_SUFFIX="${CMAKE_SHARED_MODULE_SUFFIX}")
