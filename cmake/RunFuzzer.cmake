# One run of a libFuzzer target (the test of vesper_add_fuzzer):
#   cmake -DFUZZER=<binary> -DCORPUS=<seed folder> -DWORK=<folder> -DBOUNDS=<a|b>
#         -DMAX_LEN=<bytes> -DTIMEOUT=<s> -P RunFuzzer.cmake
# The working corpus WORK/corpus is emptied first and gets what the run finds; the seeds are
# only read. A failing input is kept as WORK/artifacts/crash-... (or leak-, timeout-, oom-);
# replay it with `<binary> <file>`.
foreach(_required FUZZER CORPUS WORK BOUNDS MAX_LEN TIMEOUT)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "RunFuzzer.cmake: -D${_required}=... is missing")
  endif()
endforeach()
if(NOT EXISTS "${FUZZER}")
  message(FATAL_ERROR "${FUZZER} is not built (target vesper_fuzzers)")
endif()
string(REPLACE "|" ";" BOUNDS "${BOUNDS}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
set(_command "${FUZZER}" -seed=1 ${BOUNDS} -max_len=${MAX_LEN} -timeout=${TIMEOUT}
  -print_final_stats=1 "-artifact_prefix=${WORK}/artifacts/" "${WORK}/corpus" "${CORPUS}")
list(JOIN _command " " _shown)
message(STATUS "${_shown}")
execute_process(COMMAND ${_command} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  file(GLOB _found "${WORK}/artifacts/*")
  message(FATAL_ERROR "${FUZZER} ended with status ${_status}; input kept: ${_found}")
endif()
