# One short run of a fuzz target, as CTest runs it: first every input kept in the tree for the
# target (fuzz/corpus/<target> and fuzz/regressions/<target>), then new inputs for SECONDS
# seconds. New inputs and the input of any failure go to WORK, never into the tree.
#
#   cmake -DTARGET=<program> -DNAME=<target> -DSOURCE=<fuzz folder> -DWORK=<folder>
#         -DSECONDS=<n> -P short_run.cmake
if(NOT IS_DIRECTORY "${SOURCE}/corpus/${NAME}")
  message(FATAL_ERROR "no corpus is kept for ${NAME} in ${SOURCE}/corpus/${NAME}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/new")
set(folders "${WORK}/new" "${SOURCE}/corpus/${NAME}")
if(IS_DIRECTORY "${SOURCE}/regressions/${NAME}")
  list(APPEND folders "${SOURCE}/regressions/${NAME}")
endif()
execute_process(
  COMMAND "${TARGET}" -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 "-artifact_prefix=${WORK}/" ${folders}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NAME} failed (${result}); its input is kept in ${WORK}")
endif()
