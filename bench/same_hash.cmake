# The report checksum of one stream on the processor's own vector path and on
# the forced baseline path: the hashes must be equal.
#   cmake -DCHECKSUM=<pavrino-report-checksum> -DPAGES=<n> -DSEED=<s> -P same_hash.cmake
foreach(path native baseline)
  if(path STREQUAL "baseline")
    set(flag --baseline)
  else()
    set(flag "")
  endif()
  execute_process(COMMAND ${CHECKSUM} ${flag} ${PAGES} ${SEED} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CHECKSUM} ${flag} failed (${rc}): ${out}")
  endif()
  message(STATUS "${out}")
  string(REGEX MATCH "hash [0-9a-f]+" hash_${path} "${out}")
endforeach()
if(NOT hash_native OR NOT hash_native STREQUAL hash_baseline)
  message(FATAL_ERROR "the two paths disagree: ${hash_native} against ${hash_baseline}")
endif()
