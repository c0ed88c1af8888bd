# Fails when a source defines a luaopen_ function itself instead of through
# VESPER_LUA_MODULE (which runs the registration protected). Usage:
#   cmake -DROOT=<source tree> -P CheckEntryPoints.cmake
file(GLOB_RECURSE _sources
  "${ROOT}/modules/*.cpp" "${ROOT}/modules/*.h" "${ROOT}/tools/*.cpp" "${ROOT}/platform/*.cpp"
  "${ROOT}/vesper_luabind/*.cpp" "${ROOT}/vesper_luabind/*.h" "${ROOT}/testsupport/*.cpp"
  "${ROOT}/bench/*.cpp" "${ROOT}/examples/*.cpp")
set(_bad "")
foreach(_file IN LISTS _sources)
  file(STRINGS "${_file}" _lines REGEX "int[ \t]+luaopen_[A-Za-z0-9_]+[ \t]*\\([ \t]*lua_State")
  foreach(_line IN LISTS _lines)
    # A declaration (ending in ';') is fine: tests call an entry point they link.
    if(NOT _line MATCHES ";[ \t]*$")
      list(APPEND _bad "${_file}: ${_line}")
    endif()
  endforeach()
endforeach()
if(_bad)
  string(REPLACE ";" "\n  " _bad "${_bad}")
  message(FATAL_ERROR "entry points written by hand (use VESPER_LUA_MODULE):\n  ${_bad}")
endif()
message(STATUS "every entry point goes through VESPER_LUA_MODULE")
