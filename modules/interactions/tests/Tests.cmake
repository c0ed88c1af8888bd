# Tests of the interactions module: native (GoogleTest), script (busted through lua5.3
# against our own test server), and a short fuzzing run.
set(_t ${CMAKE_CURRENT_SOURCE_DIR}/tests)

add_library(interactions_testsupport STATIC ${_t}/support/TestServer.cpp ${_t}/support/FdCapture.cpp
  ${_t}/support/TestNameServer.cpp)
target_include_directories(interactions_testsupport PUBLIC ${_t}/support)
target_link_libraries(interactions_testsupport PUBLIC Threads::Threads PRIVATE vesper_warnings)
set_target_properties(interactions_testsupport PROPERTIES POSITION_INDEPENDENT_CODE ON)

vesper_add_gtest(interactions_frame_test SOURCES ${_t}/frame_reader_test.cpp ${_t}/codec_test.cpp
  LIBS interactions_core LABEL unit TIMEOUT 60)
vesper_add_gtest(interactions_resync_log_test SOURCES ${_t}/resync_log_test.cpp
  LIBS interactions_core interactions_testsupport LABEL unit TIMEOUT 60)
vesper_add_gtest(interactions_link_test SOURCES ${_t}/link_test.cpp
  LIBS interactions_core interactions_testsupport LABEL integration TIMEOUT 300)

# ---- fuzzing: built by clang with libFuzzer, whatever compiler builds the rest ----------
find_program(INTERACTIONS_CLANGXX NAMES clang++ clang++-14)
set(_fuzz_ok OFF)
if(INTERACTIONS_CLANGXX AND NOT CMAKE_CROSSCOMPILING)
  set(_probe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe.cpp)
  file(WRITE ${_probe} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${INTERACTIONS_CLANGXX} -fsanitize=fuzzer ${_probe} -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe
    RESULT_VARIABLE _probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(_probe_rc EQUAL 0)
    set(_fuzz_ok ON)
  endif()
endif()
if(_fuzz_ok)
  set(_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/interactions_frame_fuzzer)
  set(_fuzz_sources ${_t}/fuzz/frame_fuzzer.cpp ${CMAKE_CURRENT_SOURCE_DIR}/Protocol.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FrameReader.cpp ${CMAKE_CURRENT_SOURCE_DIR}/Codec.cpp)
  add_custom_command(OUTPUT ${_fuzzer}
    COMMAND ${INTERACTIONS_CLANGXX} -std=c++17 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_CURRENT_SOURCE_DIR} ${_fuzz_sources} -o ${_fuzzer}
    DEPENDS ${_fuzz_sources} ${CMAKE_CURRENT_SOURCE_DIR}/Protocol.h ${CMAKE_CURRENT_SOURCE_DIR}/FrameReader.h
            ${CMAKE_CURRENT_SOURCE_DIR}/Codec.h
    COMMENT "Building the interactions frame fuzzer with clang")
  add_custom_target(interactions_frame_fuzzer ALL DEPENDS ${_fuzzer})
  # A short run as part of the suite; longer runs by hand with a larger -max_total_time.
  add_test(NAME interactions_frame_fuzz
    COMMAND ${_fuzzer} -max_len=9000 -runs=300000 -max_total_time=20 -seed=1)
  set_tests_properties(interactions_frame_fuzz PROPERTIES LABELS unit TIMEOUT 120)
else()
  message(STATUS "interactions: clang with libFuzzer not found, the frame fuzzer is not built")
endif()

# ---- script tests: lua5.3 + busted against the test server --------------------------------
vesper_add_lua_module(interactions_testkit SOURCES ${_t}/support/testkit_module.cpp
  LIBS interactions_testsupport vesper_luabind NO_INSTALL)
# Suites with real 2 s / 3 s waits or many connections carry the integration label.
foreach(_row script_interface:lua send:lua receive:lua worker:integration lifecycle:integration
             worker_retry:integration connect_timeout:integration send_timeout:integration)
  string(REPLACE ":" ";" _row "${_row}")
  list(GET _row 0 _suite)
  list(GET _row 1 _label)
  vesper_add_busted(interactions_lua_${_suite} FILES ${_t}/${_suite}_test.lua
    DEPENDS interactions interactions_testkit LABEL ${_label} TIMEOUT 300)
endforeach()

# Conversions and renderings on a real Lua state (the test is the host here).
if(LUA_C_LIBRARY)
  vesper_add_gtest(interactions_script_values_test SOURCES ${_t}/render_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ScriptValues.cpp ${CMAKE_CURRENT_SOURCE_DIR}/Zorvan.cpp
    LIBS interactions_core interactions_testsupport vesper_luabind ${LUA_C_LIBRARY} LABEL unit TIMEOUT 60)
endif()
