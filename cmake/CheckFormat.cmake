# Fails when a C++ source of the tree differs from what clang-format makes of it (the
# style pinned by .clang-format at the top). Usage:
#   cmake -DROOT=<source tree> -DCLANG_FORMAT=<clang-format> -P CheckFormat.cmake
execute_process(COMMAND git -C "${ROOT}" ls-files -- "*.cpp" "*.h" "*.cc"
  OUTPUT_VARIABLE _listing RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_rc EQUAL 0)
  string(REPLACE "\n" ";" _files "${_listing}")
else()
  # Not a git checkout (an unpacked source archive): walk the folders instead.
  file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/*.cpp" "${ROOT}/*.h" "${ROOT}/*.cc")
  list(FILTER _files EXCLUDE REGEX "^build")
endif()
list(LENGTH _files _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOT}")
endif()
execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${_files}
  WORKING_DIRECTORY "${ROOT}" RESULT_VARIABLE _rc ERROR_VARIABLE _diagnostics OUTPUT_QUIET)
if(NOT _rc EQUAL 0)
  string(REGEX MATCHALL "[^\n]+: (error|warning): code should be clang-formatted" _bad "${_diagnostics}")
  string(REGEX REPLACE ":[0-9]+:[0-9]+: (error|warning): code should be clang-formatted" "" _bad "${_bad}")
  list(REMOVE_DUPLICATES _bad)
  string(REPLACE ";" "\n  " _bad "${_bad}")
  message(FATAL_ERROR "not in the tree's format (run `make format`):\n  ${_bad}")
endif()
message(STATUS "${_count} sources in the tree's format")
