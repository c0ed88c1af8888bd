# Compiles code against the stand-in's public headers alone, as a module sees them: the
# whole library interface must compile, and each use beyond it must not. Run by ctest as
#   cmake -DCXX=... -DFLAGS="-I... -I..." -DWORK=<folder> -P InterfaceOnly.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# The table conversions need the binding layer's headers, which take most of the compile
# time: only the rows that use them include Parameters.h.
set(values_prelude "#include <string>\n#include \"vesper_support/Log.h\"\n#include \"vesper_support/SmartValue.h\"\nusing VESPERLIB::SmartValue;\nvoid Probe()\n{\n    SmartValue v;\n")
set(tables_prelude "#include <map>\n#include <string>\n#include <lua.hpp>\n#include \"vesper_support/Log.h\"\n#include \"vesper_support/Parameters.h\"\n#include \"vesper_support/SmartValue.h\"\nusing VESPERLIB::SmartValue;\nusing Map = std::map<std::string, SmartValue>;\nvoid Probe(lua_State* L, VESPERLIB::LuaBinding::LuaRef& ref, Map& m)\n{\n    (void)L; (void)ref; (void)m;\n    SmartValue v;\n")

function(write_snippet name body)
  if(body MATCHES "L, |Parameters|LuaRef")
    set(prelude "${tables_prelude}")
  else()
    set(prelude "${values_prelude}")
  endif()
  file(WRITE ${WORK}/${name}.cpp "${prelude}${body}\n}\n")
endfunction()

function(try_snippet name body out)
  write_snippet(${name} "${body}")
  execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only ${flags} ${WORK}/${name}.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${out} ${rc} PARENT_SCOPE)
  set(last_log "${log}" PARENT_SCOPE)
endfunction()

# Everything the real library promises.
try_snippet(whole_interface [=[
    SmartValue copy(v);
    v = 5;
    v = 2.5;
    v = std::string("x");
    v = copy;
    int i = v;
    double d = v;
    char* t = v;
    bool kinds = v.IsInt() || v.IsDouble();
    (void)i; (void)d; (void)t; (void)kinds;
    VESPERLIB::LuaBinding::VL_LOG(0, VESPERLIB::LuaBinding::luabinding_module_name, "%d\n", 1);
    VESPERLIB::LuaBinding::LuaTableToParameters(L, ref, m);
    VESPERLIB::LuaBinding::ParametersToLuaTable(L, m, ref);
]=] rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the library interface does not compile against the public headers:\n${last_log}")
endif()

# Uses beyond it, one per row (a statement without its semicolon, which would split the
# list): each must fail to compile. The rows are compiled at once
# (one execute_process runs its commands side by side), each with its own result.
set(rows
  "converting constructor from int|SmartValue w = 5"
  "constructor from a text|SmartValue w(\"x\")"
  "AsInt|(void)v.AsInt()"
  "AsString|(void)v.AsString()"
  "IsEmpty|(void)v.IsEmpty()"
  "IsText|(void)v.IsText()"
  "c_str|(void)v.c_str()"
  "SameAs|(void)v.SameAs(v)"
  "Clear|v.Clear()"
  "IntegerText|(void)SmartValue::IntegerText(1)"
  "DoubleText|(void)SmartValue::DoubleText(1.0)"
  "SetLogSink|VESPERLIB::LuaBinding::SetLogSink(nullptr, nullptr)"
  "SetLogLevel|VESPERLIB::LuaBinding::SetLogLevel(0)"
  "LogCapture|VESPERLIB::LuaBinding::LogCapture capture"
  "conversion at a stack slot|VESPERLIB::LuaBinding::LuaTableToParameters(L, -1, m)"
  "map to a stack slot|VESPERLIB::LuaBinding::ParametersToLuaTable(L, m, -1)"
  "PushSmartValue|VESPERLIB::LuaBinding::PushSmartValue(L, v)"
  "Parameters alias|VESPERLIB::LuaBinding::Parameters p")
set(commands)
set(names)
set(index 0)
foreach(row IN LISTS rows)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} what)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${row}" ${start} -1 body)
  write_snippet(beyond_${index} "    ${body};")
  list(APPEND commands COMMAND ${CXX} -std=c++17 -fsyntax-only ${flags} ${WORK}/beyond_${index}.cpp)
  list(APPEND names "${what}")
  math(EXPR index "${index} + 1")
endforeach()
execute_process(${commands} RESULTS_VARIABLE results OUTPUT_QUIET ERROR_QUIET)
set(passed)
set(index 0)
foreach(what IN LISTS names)
  list(GET results ${index} rc)
  if(rc EQUAL 0)
    list(APPEND passed "${what}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
if(passed)
  message(FATAL_ERROR "the public headers offer more than the library: ${passed}")
endif()
