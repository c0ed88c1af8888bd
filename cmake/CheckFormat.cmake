# Fails when a C++ source of the tree differs from what clang-format makes of it (the
# style pinned by .clang-format at the top). Usage:
#   cmake -DROOT=<source tree> -DCLANG_FORMAT=<clang-format> -P CheckFormat.cmake
execute_process(COMMAND git -C "${ROOT}" ls-files -z -- "*.cpp" "*.h" "*.cc"
  OUTPUT_VARIABLE _listing RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  # Not a git checkout (an unpacked source archive): walk the folders instead.
  file(GLOB_RECURSE _files RELATIVE "${ROOT}" "${ROOT}/*.cpp" "${ROOT}/*.h" "${ROOT}/*.cc")
  list(FILTER _files EXCLUDE REGEX "^build")
else()
  string(REPLACE "\0" ";" _files "${_listing}")
endif()
set(_bad "")
foreach(_file IN LISTS _files)
  if(_file STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror "${ROOT}/${_file}"
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    list(APPEND _bad "${_file}")
  endif()
endforeach()
if(_bad)
  string(REPLACE ";" "\n  " _bad "${_bad}")
  message(FATAL_ERROR "not in the tree's format (run `make format`):\n  ${_bad}")
endif()
list(LENGTH _files _count)
message(STATUS "${_count} sources in the tree's format")
