# libFuzzer targets: vesper_add_fuzzer() and the build that makes them.
#
# The fuzzers are built by clang, with the libraries they reach instrumented for libFuzzer
# (-fsanitize=fuzzer-no-link) and checked by AddressSanitizer and UBSan. That is a build of
# its own, whatever compiler builds the rest:
# - the `fuzz` preset (VESPER_FUZZ=ON, `make fuzz`) is that build: every library of the tree
#   is instrumented, the fuzz targets link libFuzzer (-fsanitize=fuzzer) and its suite (label
#   `fuzz`) runs each fuzzer VESPER_FUZZ_SECONDS (60 by default there);
# - any other host build with tests makes the same build of the fuzz targets only, below its
#   own folder (`<build>/fuzz`, target `vesper_fuzzers`, part of `all`), and its suite runs
#   each fuzzer for its few seconds. Where clang cannot link libFuzzer, or in a cross build,
#   each fuzzer's test is still registered and reports itself skipped with the reason.
#
# A run starts from the committed seed corpus with a fixed seed and a working corpus
# emptied first, so that a run repeats; the inputs it finds and an input that failed stay in
# <build>/fuzz-runs/<fuzzer>/ (the corpus in the tree is never written).
include_guard(GLOBAL)

option(VESPER_FUZZ "The fuzzers' own build: clang, libFuzzer instrumentation, ASan and UBSan" OFF)
set(VESPER_FUZZ_SECONDS "" CACHE STRING
  "Seconds every fuzzer runs in the suite (empty: each fuzzer's own few seconds and run bound)")
set(VESPER_FUZZ_DIR "${CMAKE_BINARY_DIR}/fuzzers" CACHE INTERNAL "Where the fuzz targets are built")
set(VESPER_FUZZ_RUNNER "${CMAKE_CURRENT_LIST_DIR}/RunFuzzer.cmake")

# The fuzzers' status in this build: "targets" (this is the fuzz build), "subbuild" (the
# fuzz build below this one) or "skip" (with _vesper_fuzz_reason).
set(_vesper_fuzz_mode skip)
set(_vesper_fuzz_reason "")
if(VESPER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESPER_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT VESPER_SANITIZE STREQUAL "" OR VESPER_COVERAGE)
    message(FATAL_ERROR "VESPER_FUZZ brings its own sanitizers: leave VESPER_SANITIZE empty and VESPER_COVERAGE off")
  endif()
  set(_vesper_fuzz_mode targets)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(vesper_fuzzers)
elseif(NOT VESPER_BUILD_TESTS)
  set(_vesper_fuzz_reason "tests are not built")
elseif(CMAKE_CROSSCOMPILING)
  set(_vesper_fuzz_reason "cross build: the fuzzers run in host builds only")
else()
  find_program(VESPER_FUZZ_CLANG NAMES clang clang-14)
  find_program(VESPER_FUZZ_CLANGXX NAMES clang++ clang++-14)
  if(NOT VESPER_FUZZ_CLANG OR NOT VESPER_FUZZ_CLANGXX)
    set(_vesper_fuzz_reason "clang/clang++ not found (scripts/bootstrap installs them)")
  else()
    set(_probe ${CMAKE_BINARY_DIR}/CMakeFiles/fuzz_probe.cpp)
    file(WRITE ${_probe} "#include <cstddef>\n#include <cstdint>\n"
      "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
    execute_process(COMMAND ${VESPER_FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined ${_probe}
                            -o ${CMAKE_BINARY_DIR}/CMakeFiles/fuzz_probe
      RESULT_VARIABLE _probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(_probe_rc EQUAL 0)
      set(_vesper_fuzz_mode subbuild)
    else()
      set(_vesper_fuzz_reason "${VESPER_FUZZ_CLANGXX} cannot link with libFuzzer (-fsanitize=fuzzer)")
    endif()
  endif()
endif()

if(_vesper_fuzz_mode STREQUAL "subbuild")
  # The fuzz build of this tree, below this build; only its fuzz targets are built. It
  # checks its own dependencies, so it is entered at every build and rebuilds what changed.
  include(ExternalProject)
  set(VESPER_FUZZ_BUILD_DIR "${CMAKE_BINARY_DIR}/fuzz")
  set(VESPER_FUZZ_DIR "${VESPER_FUZZ_BUILD_DIR}/fuzzers" CACHE INTERNAL "Where the fuzz targets are built")
  if(CMAKE_GENERATOR MATCHES "Make")
    set(_build $(MAKE) vesper_fuzzers)  # shares the jobs of the make that runs it
  else()
    set(_build ${CMAKE_COMMAND} --build <BINARY_DIR> --target vesper_fuzzers)
  endif()
  ExternalProject_Add(vesper_fuzzers
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${VESPER_FUZZ_BUILD_DIR}"
    PREFIX "${CMAKE_BINARY_DIR}/CMakeFiles/vesper_fuzzers"
    CMAKE_ARGS -DCMAKE_C_COMPILER=${VESPER_FUZZ_CLANG} -DCMAKE_CXX_COMPILER=${VESPER_FUZZ_CLANGXX}
               -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESPER_FUZZ=ON -DVESPER_WERROR=${VESPER_WERROR}
               -DVESPER_BUILD_BENCH=OFF -DVESPER_HARDENING=OFF
    BUILD_COMMAND ${_build}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD OFF)
endif()

# vesper_add_fuzzer(<name> SOURCES ... [LIBS ...] [INCLUDES ...] CORPUS <dir>
#                   [MAX_LEN <bytes>] [SECONDS <s>] [RUNS <n>] [TIMEOUT <s per input>])
# A libFuzzer target <name> (its sources define LLVMFuzzerTestOneInput) and its test:
# <name> with the ending "_fuzzer" made "_fuzz" (prefvault_load_fuzzer: prefvault_load_fuzz),
# labels `unit` and `fuzz`. The suite's run is bounded by SECONDS (default 5) and RUNS (if
# given) unless VESPER_FUZZ_SECONDS sets the seconds of every fuzzer (then RUNS is not used).
# CORPUS is the committed seed folder (a few small files); MAX_LEN caps the input size
# (default 4096); an input running longer than TIMEOUT seconds (default 10) is a failure.
function(vesper_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;MAX_LEN;SECONDS;RUNS;TIMEOUT" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT A_SOURCES OR NOT A_CORPUS)
    message(FATAL_ERROR "vesper_add_fuzzer(${name}): SOURCES and CORPUS are required")
  endif()
  get_filename_component(_corpus "${A_CORPUS}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${_corpus}")
    message(FATAL_ERROR "vesper_add_fuzzer(${name}): the seed corpus ${_corpus} is not a folder")
  endif()
  foreach(_default MAX_LEN:4096 SECONDS:5 TIMEOUT:10)
    string(REPLACE ":" ";" _default "${_default}")
    list(GET _default 0 _key)
    list(GET _default 1 _value)
    if(NOT A_${_key})
      set(A_${_key} ${_value})
    endif()
  endforeach()
  string(REGEX REPLACE "_fuzzer$" "_fuzz" _test "${name}")
  if(_test STREQUAL name)
    set(_test "${name}_fuzz")
  endif()

  if(_vesper_fuzz_mode STREQUAL "skip")
    if(VESPER_BUILD_TESTS)
      add_test(NAME ${_test} COMMAND sh -c "echo 'skipped: ${_vesper_fuzz_reason}'; exit 77")
      set_tests_properties(${_test} PROPERTIES LABELS "unit;fuzz" TIMEOUT 10 SKIP_RETURN_CODE 77)
    endif()
    return()
  endif()

  if(_vesper_fuzz_mode STREQUAL "targets")
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE vesper_warnings Threads::Threads ${A_LIBS})
    if(A_INCLUDES)
      target_include_directories(${name} PRIVATE ${A_INCLUDES})
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VESPER_FUZZ_DIR}")
    add_dependencies(vesper_fuzzers ${name})
  elseif(NOT TARGET ${name})
    # The name builds the fuzz build's targets from here too.
    add_custom_target(${name} DEPENDS vesper_fuzzers)
  endif()

  set(_bounds -max_total_time=${A_SECONDS})
  if(NOT VESPER_FUZZ_SECONDS STREQUAL "")
    set(_bounds -max_total_time=${VESPER_FUZZ_SECONDS})
    set(A_SECONDS ${VESPER_FUZZ_SECONDS})
  elseif(A_RUNS)
    list(APPEND _bounds -runs=${A_RUNS})
  endif()
  string(REPLACE ";" "|" _bounds "${_bounds}")
  math(EXPR _timeout "${A_SECONDS} + 2 * ${A_TIMEOUT} + 60")
  add_test(NAME ${_test}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${VESPER_FUZZ_DIR}/${name} -DCORPUS=${_corpus}
            -DWORK=${CMAKE_BINARY_DIR}/fuzz-runs/${name} "-DBOUNDS=${_bounds}"
            -DMAX_LEN=${A_MAX_LEN} -DTIMEOUT=${A_TIMEOUT} -P ${VESPER_FUZZ_RUNNER})
  set_tests_properties(${_test} PROPERTIES LABELS "unit;fuzz" TIMEOUT ${_timeout})
endfunction()
