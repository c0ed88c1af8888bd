# Shared build helpers: warning set, sanitizers, Lua headers, and registration of
# modules, programs, GoogleTest binaries, busted files and benchmarks.
include_guard(GLOBAL)

# ---- warnings -----------------------------------------------------------------------------
add_library(vesper_warnings INTERFACE)
target_compile_options(vesper_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)
if(VESPER_WERROR)
  target_compile_options(vesper_warnings INTERFACE -Werror)
endif()

# ---- sanitizers and 32-bit time ---------------------------------------------------------
if(VESPER_SANITIZE STREQUAL "address")
  # GCC leaves out-of-range float-to-integer conversions out of -fsanitize=undefined: every
  # such conversion must have a defined result, so they are checked too.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow
    -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VESPER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# ---- coverage -----------------------------------------------------------------------------
# gcov counters in every object; threads update them atomically, so that counts of code run
# by many threads at once are not torn. A program ended by SIGTERM writes its counters too
# (cmake/coverage/FlushOnTerm.c, linked into every executable by vesper_coverage_executables).
if(VESPER_COVERAGE)
  add_compile_options(--coverage -fprofile-update=atomic)
  add_link_options(--coverage)
  add_library(vesper_coverage_flush OBJECT ${CMAKE_CURRENT_LIST_DIR}/coverage/FlushOnTerm.c)
endif()

# vesper_coverage_executables(): links the SIGTERM counter flush into every executable of the
# build (called once, after every component has added its targets).
function(vesper_coverage_executables)
  if(NOT VESPER_COVERAGE)
    return()
  endif()
  set(_dirs "${PROJECT_SOURCE_DIR}")
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY "${_dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY "${_dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      get_target_property(_imported ${_target} IMPORTED)
      if(_type STREQUAL "EXECUTABLE" AND NOT _imported)
        target_link_libraries(${_target} PRIVATE vesper_coverage_flush)
      endif()
    endforeach()
  endwhile()
endfunction()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

# ---- hardening ------------------------------------------------------------------------
# Debian's hardening for every module and program: checked variants of the libc calls whose
# buffer sizes the compiler knows (only where it optimises: fortification needs it, and
# glibc warns without), stack protector, read-only relocations resolved at start, and
# position-independent executables. tests/CheckHardening.cmake checks the built files.
option(VESPER_HARDENING "Build with the distribution's hardening flags" ON)
if(VESPER_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options(-fstack-protector-strong
    "$<${_optimised}:-U_FORTIFY_SOURCE>" "$<${_optimised}:-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# ---- threads ------------------------------------------------------------------------------
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# ---- Lua headers (the modules never link the library) ----------------------------------
find_path(LUA_INCLUDE_DIR lua.hpp
  PATHS /usr/include/lua${VESPER_LUA_VERSION} /usr/local/include/lua${VESPER_LUA_VERSION}
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT LUA_INCLUDE_DIR)
  message(FATAL_ERROR "Lua ${VESPER_LUA_VERSION} headers not found (run scripts/bootstrap)")
endif()
add_library(vesper_lua_headers INTERFACE)
target_include_directories(vesper_lua_headers SYSTEM INTERFACE ${LUA_INCLUDE_DIR})

# The host library, for native test programs that run a Lua state themselves:
# C build (errors are longjmp) and C++ build (errors are exceptions).
find_library(LUA_C_LIBRARY NAMES lua${VESPER_LUA_VERSION} lua-${VESPER_LUA_VERSION})
find_library(LUA_CXX_LIBRARY NAMES lua${VESPER_LUA_VERSION}-c++)

find_program(LUA_INTERPRETER NAMES lua${VESPER_LUA_VERSION})
find_program(BUSTED_SCRIPT NAMES busted)

# The interpreter that runs script suites against the built modules: the host's lua5.3, or
# in a cross build the target's own lua5.3 under the emulator (the host interpreter cannot
# load target modules). VESPER_LUA_COMMAND is a command list; VESPER_TARGET_LUA_CPATH adds
# the target's C modules (busted's) to the search path.
set(VESPER_TARGET_LUA_CPATH "")
if(CMAKE_CROSSCOMPILING)
  if(NOT VESPER_TARGET_LUA_ROOT)
    set(VESPER_TARGET_LUA_ROOT "/opt/vesper/${CMAKE_LIBRARY_ARCHITECTURE}-lua")
  endif()
  find_program(VESPER_TARGET_LUA NAMES lua${VESPER_LUA_VERSION}
    PATHS "${VESPER_TARGET_LUA_ROOT}/usr/bin" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(VESPER_BUILD_TESTS AND NOT VESPER_TARGET_LUA)
    message(FATAL_ERROR "the target's lua${VESPER_LUA_VERSION} is not in ${VESPER_TARGET_LUA_ROOT}/usr/bin "
      "(run scripts/bootstrap --armhf)")
  endif()
  set(VESPER_LUA_COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${VESPER_TARGET_LUA})
  set(VESPER_TARGET_LUA_CPATH
    "${VESPER_TARGET_LUA_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lua/${VESPER_LUA_VERSION}/?.so")
else()
  set(VESPER_LUA_COMMAND ${LUA_INTERPRETER})
endif()
# The same as one shell word list, for tests that start the interpreter themselves.
string(REPLACE ";" " " VESPER_LUA_COMMAND_LINE "${VESPER_LUA_COMMAND}")

# ---- the installable programs ------------------------------------------------------------
# vesper_installed_programs(<out>): the programs this build has (the LuaRocks build and a
# narrowed build may have none), for their manual pages, checks and packaging.
function(vesper_installed_programs out)
  set(_found)
  foreach(_program portrelay modemchat)
    if(TARGET ${_program})
      list(APPEND _found ${_program})
    endif()
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# ---- component filter ---------------------------------------------------------------------
function(vesper_component_enabled name out)
  if(VESPER_COMPONENTS STREQUAL "" OR name IN_LIST VESPER_COMPONENTS)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# ---- GoogleTest, built from Debian's sources so that every preset (sanitizers, armhf)
#      gets a matching build ---------------------------------------------------------------
if(VESPER_BUILD_TESTS AND NOT TARGET gtest)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
    add_library(gtest ALIAS GTest::gtest)
    add_library(gtest_main ALIAS GTest::gtest_main)
  endif()
endif()

set(VESPER_LUA_MODULE_DIR "${CMAKE_BINARY_DIR}/lua" CACHE INTERNAL "")

# The stock interpreter is not instrumented: when it loads a sanitized module the
# sanitizer runtime has to be preloaded into it.
set(VESPER_SANITIZER_PRELOAD "")
if(VESPER_SANITIZE STREQUAL "address")
  set(_rt_names libasan.so libubsan.so)
elseif(VESPER_SANITIZE STREQUAL "thread")
  set(_rt_names libtsan.so)
else()
  set(_rt_names)
endif()
foreach(_rt IN LISTS _rt_names)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_rt}
    OUTPUT_VARIABLE _rt_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(EXISTS "${_rt_path}")
    get_filename_component(_rt_path "${_rt_path}" REALPATH)
    list(APPEND VESPER_SANITIZER_PRELOAD "${_rt_path}")
  endif()
endforeach()
string(REPLACE ";" ":" VESPER_SANITIZER_PRELOAD "${VESPER_SANITIZER_PRELOAD}")

# vesper_add_lua_module(<name> SOURCES ... [LIBS ...] [NO_INSTALL])
# Builds <name>.so in ${VESPER_LUA_MODULE_DIR}, exporting only luaopen_<name>, and
# registers a test that checks the exported symbols. NO_INSTALL: a test-only module.
function(vesper_add_lua_module name)
  cmake_parse_arguments(A "NO_INSTALL" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY "${VESPER_LUA_MODULE_DIR}"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set(_map "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  file(WRITE "${_map}" "{ global: luaopen_${name}; local: *; };\n")
  target_link_options(${name} PRIVATE "-Wl,--version-script=${_map}")
  target_link_libraries(${name} PRIVATE vesper_lua_headers vesper_warnings ${A_LIBS})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(NOT A_NO_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION ${VESPER_LUA_INSTALL_DIR})
    set_property(GLOBAL APPEND PROPERTY VESPER_LUA_MODULES ${name})
  endif()
  if(VESPER_BUILD_TESTS)
    add_test(NAME ${name}.exports
      COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${name}> -DEXPECT=luaopen_${name}
              -DNM=${CMAKE_NM} -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
    set_tests_properties(${name}.exports PROPERTIES LABELS unit TIMEOUT 30)
  endif()
endfunction()

# vesper_add_gtest(<name> SOURCES ... [LIBS ...] [LABEL unit] [TIMEOUT 60] [ENV ...])
function(vesper_add_gtest name)
  if(NOT VESPER_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV;INCLUDES" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE gtest gmock gtest_main vesper_warnings Threads::Threads ${A_LIBS})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT})
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
endfunction()

# vesper_add_busted(<name> FILES <x_test.lua>... [DEPENDS targets] [LABEL lua] [TIMEOUT 120] [ENV ...])
# Runs busted with the real lua interpreter (in a cross build the target's, under the
# emulator); package.cpath points at the freshly built modules and package.path also
# reaches the test folder (helpers and fixtures).
function(vesper_add_busted name)
  if(NOT VESPER_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "FILES;DEPENDS;ENV" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL lua)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # DEPENDS names the modules the files load: each must be a target of this build, so a
  # suite never runs (and fails obscurely) without the module it tests.
  foreach(_dep IN LISTS A_DEPENDS)
    if(NOT TARGET ${_dep})
      message(FATAL_ERROR "busted suite ${name} needs ${_dep}, which this build does not define")
    endif()
  endforeach()
  set(_files)
  foreach(f IN LISTS A_FILES)
    get_filename_component(_abs "${f}" ABSOLUTE)
    list(APPEND _files "${_abs}")
  endforeach()
  add_test(NAME ${name}
    COMMAND ${VESPER_LUA_COMMAND} ${BUSTED_SCRIPT} --pattern=_test --output=utfTerminal ${_files}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # An LD_PRELOAD of the test's own (a simulated device) goes behind the sanitizer runtime.
  set(_preload "${VESPER_SANITIZER_PRELOAD}")
  set(_extra)
  foreach(e IN LISTS A_ENV)
    if(e MATCHES "^LD_PRELOAD=(.*)$")
      if(_preload)
        set(_preload "${_preload}:${CMAKE_MATCH_1}")
      else()
        set(_preload "${CMAKE_MATCH_1}")
      endif()
    else()
      list(APPEND _extra "${e}")
    endif()
  endforeach()
  set(_target_cpath "")
  if(VESPER_TARGET_LUA_CPATH)
    set(_target_cpath "\\;${VESPER_TARGET_LUA_CPATH}")
  endif()
  set(_env
    # Escaped: a plain ';' would split the test's ENVIRONMENT list inside the search paths.
    "LUA_CPATH=${VESPER_LUA_MODULE_DIR}/?.so${_target_cpath}\\;\\;"
    "LUA_PATH=${CMAKE_CURRENT_SOURCE_DIR}/?.lua\\;${CMAKE_CURRENT_SOURCE_DIR}/tests/?.lua\\;\\;"
    "VESPER_BUILD_DIR=${CMAKE_BINARY_DIR}"
    # The interpreter command a suite uses to start a script of its own (under emulation
    # in a cross build).
    "VESPER_LUA=${VESPER_LUA_COMMAND_LINE}"
    ${_extra})
  if(CMAKE_CROSSCOMPILING)
    # Tells a suite that it runs under user-mode emulation, where process figures include
    # the emulator's own (it keeps about 170 kB of resident memory per thread ever joined).
    string(REPLACE ";" " " _emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    list(APPEND _env "VESPER_EMULATOR=${_emulator}")
  endif()
  if(_preload AND CMAKE_CROSSCOMPILING)
    # Under user-mode emulation the preload is for the emulated program, not the emulator.
    list(APPEND _env "QEMU_SET_ENV=LD_PRELOAD=${_preload}")
  elseif(_preload)
    list(APPEND _env "LD_PRELOAD=${_preload}")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "${_env}")
endfunction()

# vesper_add_doc_example(<page> DEPENDS <modules>... [ENV ...] [LABEL lua] [TIMEOUT 120])
# Test doc_example.<page>: runs the worked example of doc/<page>.md (its first ```lua
# block) under lua5.3 and compares what it prints with the page's ```output block
# (tests/doc_example_test.lua). ENV is what the example's surroundings need (a simulated
# device, as for vesper_add_busted).
function(vesper_add_doc_example page)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "DEPENDS;ENV" ${ARGN})
  set(_page "${PROJECT_SOURCE_DIR}/doc/${page}.md")
  if(NOT EXISTS "${_page}")
    message(FATAL_ERROR "vesper_add_doc_example: doc/${page}.md does not exist")
  endif()
  set(_more)
  if(A_LABEL)
    list(APPEND _more LABEL ${A_LABEL})
  endif()
  if(A_TIMEOUT)
    list(APPEND _more TIMEOUT ${A_TIMEOUT})
  endif()
  vesper_add_busted(doc_example.${page} FILES ${PROJECT_SOURCE_DIR}/tests/doc_example_test.lua
    DEPENDS ${A_DEPENDS} vesper_testkit ENV "DOC_PAGE=${_page}" ${A_ENV} ${_more})
endfunction()

# vesper_add_bench(<name> SOURCES ... [LIBS ...]): a benchmark program, run by `make bench`,
# linked with vesper_testsupport.
function(vesper_add_bench name)
  if(NOT VESPER_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # vesper_testsupport: the median of rounds, children and their figures, loopback helpers.
  target_link_libraries(${name} PRIVATE vesper_warnings Threads::Threads vesper_testsupport ${A_LIBS})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# ---- fuzzers ------------------------------------------------------------------------------
include(VesperFuzz)
