# Loads one module into a fresh interpreter whose global of the module's name is already
# taken by a number, and expects a script error (status 1 and the message), never an
# uncaught exception that ends the host. No shell in between: under ThreadSanitizer the
# runtime preloaded into a shell crashes it. Usage:
#   cmake -DLUA=<interpreter command, words between '|'> -DMODULE=<name> -DGLOBAL=<name>
#         -DCPATH=<package.cpath, '|' for ';'> [-DPRELOAD=<LD_PRELOAD>] -P CheckEntryPoint.cmake
# The search path holds ';' and the interpreter command may be several words ('|' between
# them): both reach the child through this process's environment and a list of its own.
string(REPLACE "|" ";" _cpath "${CPATH}")
set(ENV{LUA_CPATH} "${_cpath}")
if(PRELOAD)
  set(ENV{LD_PRELOAD} "${PRELOAD}")
endif()
string(REPLACE "|" ";" _lua "${LUA}")
execute_process(
  COMMAND ${_lua} -e "${GLOBAL} = 5" -e "require('${MODULE}')"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out TIMEOUT 60)
string(FIND "${_out}" "'${GLOBAL}' is not a namespace" _at)
if(NOT _rc STREQUAL "1" OR _at EQUAL -1)
  message(FATAL_ERROR "require('${MODULE}') with ${GLOBAL} = 5: status ${_rc}, expected 1 and "
                      "\"'${GLOBAL}' is not a namespace\"; output:\n${_out}")
endif()
message(STATUS "${MODULE}: a script error, status 1")
