# Tests of the interactions module: native (GoogleTest), script (busted through lua5.3
# against our own test server), and a short fuzzing run.
set(_t ${CMAKE_CURRENT_SOURCE_DIR}/tests)

add_library(interactions_testsupport STATIC ${_t}/support/TestServer.cpp ${_t}/support/FdCapture.cpp)
target_include_directories(interactions_testsupport PUBLIC ${_t}/support)
target_link_libraries(interactions_testsupport PUBLIC Threads::Threads PRIVATE vesper_warnings)
set_target_properties(interactions_testsupport PROPERTIES POSITION_INDEPENDENT_CODE ON)

vesper_add_gtest(interactions_frame_test SOURCES ${_t}/frame_reader_test.cpp ${_t}/codec_test.cpp
  LIBS interactions_core LABEL unit TIMEOUT 60)
vesper_add_gtest(interactions_link_test SOURCES ${_t}/link_test.cpp
  LIBS interactions_core interactions_testsupport LABEL integration TIMEOUT 300)
