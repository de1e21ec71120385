# The report checksum of one stream on the processor's own vector path, capped
# at AVX2, and on the forced baseline path: the hashes must be equal.
#   cmake -DCHECKSUM=<pavrino-report-checksum> -DPAGES=<n> -DSEED=<s> -P same_hash.cmake
foreach(path native avx2 baseline)
  if(path STREQUAL "native")
    set(flag "")
  else()
    set(flag --${path})
  endif()
  execute_process(COMMAND ${CHECKSUM} ${flag} ${PAGES} ${SEED} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CHECKSUM} ${flag} failed (${rc}): ${out}")
  endif()
  message(STATUS "${out}")
  string(REGEX MATCH "hash [0-9a-f]+" hash_${path} "${out}")
endforeach()
if(NOT hash_native OR NOT hash_native STREQUAL hash_avx2 OR NOT hash_native STREQUAL hash_baseline)
  message(FATAL_ERROR "the paths disagree: ${hash_native}, ${hash_avx2} (AVX2), ${hash_baseline} (baseline)")
endif()
