# Debian packages of what `cmake --install` installs (the installable Lua modules under
# lib/lua/5.3 and the programs under bin), made by `cpack -G DEB` in a build folder: amd64
# from the host build, armhf from the cross build (build/armhf). Test-only modules
# (NO_INSTALL) and test programs have no install rule and stay out.
include_guard(GLOBAL)

# The one version of the deliverables (the top-level project's), for the Debian packages and
# the LuaRocks description.
set(VESPER_VERSION "${CMAKE_PROJECT_VERSION}")

# The LuaRocks description of the modules, written into the build folder with the version
# and the source folder filled in, under the file name LuaRocks requires.
set(VESPER_ROCK_FILE "${CMAKE_BINARY_DIR}/vesper-native-${VESPER_VERSION}-1.rockspec")
configure_file("${CMAKE_CURRENT_LIST_DIR}/vesper-native.rock.in" "${VESPER_ROCK_FILE}" @ONLY)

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
set(CPACK_PACKAGE_DESCRIPTION
  "The configuration database, management server client, scaler, capture hand-over and bonded link modules loaded by the appliance's scripts, and the portrelay and modemchat programs.")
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
include(CPack)

# `stripped_sizes`: the stripped size of every installable module and program of this build
# (for the cross build, the size each takes on the appliance).
get_property(_sized_modules GLOBAL PROPERTY VESPER_LUA_MODULES)
set(_sized_files)
set(_sized_targets)
foreach(_target IN LISTS _sized_modules ITEMS portrelay modemchat)
  if(TARGET ${_target})
    list(APPEND _sized_files "$<TARGET_FILE:${_target}>")
    list(APPEND _sized_targets ${_target})
  endif()
endforeach()
list(JOIN _sized_files " " _sized_files)
add_custom_target(stripped_sizes
  COMMAND ${CMAKE_COMMAND} "-DSTRIP=${CMAKE_STRIP}" "-DFILES=${_sized_files}"
          "-DWORK=${CMAKE_BINARY_DIR}/_stripped_sizes" -P ${CMAKE_CURRENT_LIST_DIR}/StrippedSizes.cmake
  DEPENDS ${_sized_targets}
  COMMENT "Stripped sizes of the modules and programs"
  VERBATIM)
