# Debian packages of what `cmake --install` installs (the installable Lua modules under
# lib/lua/5.3 and the programs under bin), made by `cpack -G DEB` in a build folder: amd64
# from the host build, armhf from the cross build (build/armhf). Test-only modules
# (NO_INSTALL) and test programs have no install rule and stay out.
include_guard(GLOBAL)

# The one version of the deliverables (the top-level project's), for the Debian packages and
# the LuaRocks description.
set(VESPER_VERSION "${CMAKE_PROJECT_VERSION}")

# The LuaRocks description of the modules (build.type "cmake": it builds this tree from
# wherever it is unpacked), filled in with the version under the file name LuaRocks requires.
# `make rock` runs LuaRocks on it from the top of the tree; the source tarball carries it at
# its top (cmake/RockIntoTarball.cmake).
set(VESPER_ROCK_FILE "${CMAKE_BINARY_DIR}/rock/vesper-native-${VESPER_VERSION}-1.rockspec")
configure_file("${PROJECT_SOURCE_DIR}/packaging/vesper-native.rock.in" "${VESPER_ROCK_FILE}" @ONLY)

# The package's documentation: the copyright file as it stands, the changelog compressed the
# way Debian wants it (gzip -9n). Its newest entry must be this version.
set(_packaging "${PROJECT_SOURCE_DIR}/packaging")
file(STRINGS "${_packaging}/changelog" _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^vesper-native \\(${VESPER_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${_changelog_head}': its newest entry "
    "must be vesper-native (${VESPER_VERSION})")
endif()
set(VESPER_DOC_DIR share/doc/vesper-native)
find_program(VESPER_GZIP gzip REQUIRED)
set(_changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${_changelog_gz}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND ${CMAKE_COMMAND} -E copy "${_packaging}/changelog" "${CMAKE_BINARY_DIR}/packaging/changelog"
  COMMAND ${VESPER_GZIP} -9nf "${CMAKE_BINARY_DIR}/packaging/changelog"
  DEPENDS "${_packaging}/changelog"
  COMMENT "Compressed changelog"
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS "${_changelog_gz}")
install(FILES "${_packaging}/copyright" "${_changelog_gz}" DESTINATION ${VESPER_DOC_DIR})
# Service examples of the relay, for the box's administrator to adapt.
if(TARGET portrelay)
  install(FILES "${_packaging}/portrelay.service" "${_packaging}/portrelay.default"
    DESTINATION ${VESPER_DOC_DIR}/examples)
  install(FILES "${_packaging}/portrelay.init" DESTINATION ${VESPER_DOC_DIR}/examples
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The package architecture follows the compiler's target, not the build machine.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(_deb_arch armhf)
  elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
    set(_deb_arch arm64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
else()
  find_program(VESPER_DPKG dpkg)
  if(VESPER_DPKG)
    execute_process(COMMAND ${VESPER_DPKG} --print-architecture
      OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_deb_arch amd64)
  else()
    set(_deb_arch i386)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesper-native)
set(CPACK_PACKAGE_VERSION "${VESPER_VERSION}")
set(CPACK_PACKAGE_VENDOR "Vesper")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Native Lua 5.3 modules and programs of the Vesper network video encoder")
# The extended description: lines of at most 80 characters (each becomes a continuation
# line of the control file's Description).
set(CPACK_PACKAGE_DESCRIPTION "The configuration database, management server client, scaler control,
capture hand-over and bonded link modules that the appliance's Lua 5.3 scripts
load with require, and the portrelay (TCP/UDP port relay) and modemchat
(AT-command talker for modems) programs.")
# Installed where Debian's lua5.3 looks for C modules (/usr/lib/lua/5.3/?.so).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vesper native layer <native@vesper.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION interpreters)
# The modules take Lua's symbols from the host that loads them; Debian's interpreter is one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lua5.3")
# Run-time libraries from the binaries themselves (dpkg-shlibdeps), for either architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps finds the target's libraries through multiarch; it needs to be told the
  # package architecture and not to look for libraries of the build machine.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "/lib/${CMAKE_LIBRARY_ARCHITECTURE};/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${VESPER_VERSION}_${_deb_arch}")
# The package is what the box runs: the Runtime component. The files a native host builds
# against (headers, static libraries, the CMake and pkg-config files: component
# Development) come with `cmake --install` only.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Runtime;/")

# The source tarball (`make dist`, or cpack --config CPackSourceConfig.cmake): the tree
# without build folders, the LuaRocks description at its top, so that `luarocks make` builds
# it where it is unpacked.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake")
set(CPACK_SOURCE_PACKAGE_FILE_NAME "vesper-native-${VESPER_VERSION}")
# The description is made in the build folder, which the tarball leaves out: a script puts it
# into the tarball's top folder before packing.
set(CPACK_VESPER_ROCK_FILE "${VESPER_ROCK_FILE}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/RockIntoTarball.cmake")
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _source_re "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
  "^${_source_re}/build/" "^${_source_re}/build-[^/]*/" "^${_source_re}/build\\.luarocks/"
  "^${_source_re}/\\.git(/|$)" "^${_source_re}/\\.cache/" "^${_source_re}/compile_commands\\.json$"
  "~$")
# cpack reads the list back from CPackSourceConfig.cmake as written: its backslashes twice.
string(REPLACE "\\" "\\\\" CPACK_SOURCE_IGNORE_FILES "${CPACK_SOURCE_IGNORE_FILES}")
include(CPack)

# `stripped_sizes`: the stripped size of every installable module and program of this build
# (for the cross build, the size each takes on the appliance) beside the same files built
# with the other build type of the comparison (MinSizeRel, or RelWithDebInfo for a MinSizeRel
# build), in a side build of just those targets under _stripped_sizes/.
get_property(_sized_modules GLOBAL PROPERTY VESPER_LUA_MODULES)
set(_sized_files)
set(_sized_other)
set(_sized_targets)
if(CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
  set(_other_type RelWithDebInfo)
else()
  set(_other_type MinSizeRel)
endif()
set(_other_dir "${CMAKE_BINARY_DIR}/_stripped_sizes/${_other_type}")
foreach(_target IN LISTS _sized_modules ITEMS portrelay modemchat)
  if(TARGET ${_target})
    list(APPEND _sized_files "$<TARGET_FILE:${_target}>")
    list(APPEND _sized_targets ${_target})
    if(_target IN_LIST _sized_modules)
      list(APPEND _sized_other "${_other_dir}/lua/${_target}.so")
    else()
      list(APPEND _sized_other "${_other_dir}/tools/${_target}/${_target}")
    endif()
  endif()
endforeach()
list(JOIN _sized_files " " _sized_files)
list(JOIN _sized_other " " _sized_other)
string(REPLACE ";" "\\;" _sized_components "${VESPER_COMPONENTS}")
set(_toolchain)
if(CMAKE_TOOLCHAIN_FILE)
  set(_toolchain "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
endif()
add_custom_target(stripped_sizes
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_other_dir}
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${_other_dir} -DCMAKE_BUILD_TYPE=${_other_type}
          ${_toolchain} -DVESPER_BUILD_TESTS=OFF -DVESPER_BUILD_BENCH=OFF
          "-DVESPER_COMPONENTS=${_sized_components}" -DVESPER_HARDENING=${VESPER_HARDENING} > ${_other_dir}.log
  COMMAND ${CMAKE_COMMAND} --build ${_other_dir} -j 4 -t ${_sized_targets} >> ${_other_dir}.log
  COMMAND ${CMAKE_COMMAND} "-DSTRIP=${CMAKE_STRIP}" "-DFILES=${_sized_files}" "-DOTHER=${_sized_other}"
          "-DTYPE=${CMAKE_BUILD_TYPE}" "-DOTHER_TYPE=${_other_type}"
          "-DWORK=${CMAKE_BINARY_DIR}/_stripped_sizes/work" -P ${CMAKE_CURRENT_LIST_DIR}/StrippedSizes.cmake
  DEPENDS ${_sized_targets}
  COMMENT "Stripped sizes of the modules and programs, ${CMAKE_BUILD_TYPE} and ${_other_type}"
  VERBATIM)
