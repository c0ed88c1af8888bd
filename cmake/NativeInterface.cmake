# The native interface of the configuration database, installed for hosts that run the
# appliance's scripts and use prefvault from native code in the same process
# (prefvault/LuaConfigure.h; see that header for how a host links it):
#   include/prefvault/LuaConfigure.h and what it includes (vesper_support/SmartValue.h);
#   lib/libprefvault_static.a: prefvault_static with everything it is built from
#     (prefvault_core, the support library, the threading library) in one archive;
#   lib/cmake/VesperNative/: find_package(VesperNative CONFIG) with the imported target
#     VesperNative::prefvault_static;
#   lib/pkgconfig/vesper-native.pc: the same for pkg-config.
# All of it is the Development component: `cmake --install` puts it in, the Debian package
# (the Runtime component) leaves it out. The host supplies the Lua library itself, as it
# does for every module it loads.
include_guard(GLOBAL)
# A LuaRocks build installs into a Lua tree, where only the modules belong: it turns this off.
option(VESPER_INSTALL_NATIVE_INTERFACE "Install the headers, archive and package files of the native interface" ON)
if(NOT TARGET prefvault_static OR NOT VESPER_INSTALL_NATIVE_INTERFACE)
  return()
endif()
include(CMakePackageConfigHelpers)

# One archive from the four: GNU ar's MRI script takes each library's members.
set(_archive "${CMAKE_BINARY_DIR}/native/libprefvault_static.a")
set(_parts prefvault_static prefvault_core vesper_support vesper_thread)
set(_mri "create ${_archive}\n")
foreach(_part IN LISTS _parts)
  string(APPEND _mri "addlib $<TARGET_FILE:${_part}>\n")
endforeach()
string(APPEND _mri "save\nend\n")
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/native/prefvault_static.mri" CONTENT "${_mri}")
add_custom_command(OUTPUT "${_archive}"
  COMMAND ${CMAKE_COMMAND} -E rm -f "${_archive}"
  COMMAND ${CMAKE_AR} -M < "${CMAKE_BINARY_DIR}/native/prefvault_static.mri"
  COMMAND ${CMAKE_RANLIB} "${_archive}"
  DEPENDS ${_parts} "${CMAKE_BINARY_DIR}/native/prefvault_static.mri"
  COMMENT "Installable archive of the prefvault native interface"
  VERBATIM)
add_custom_target(prefvault_native_archive ALL DEPENDS "${_archive}")

set(VESPER_CMAKE_PACKAGE_DIR lib/cmake/VesperNative)
install(FILES "${_archive}" DESTINATION lib COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/modules/prefvault/include/prefvault/LuaConfigure.h"
  DESTINATION include/prefvault COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/platform/vesper_support/include/vesper_support/SmartValue.h"
  DESTINATION include/vesper_support COMPONENT Development)

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/host/VesperNativeConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/native/VesperNativeConfig.cmake"
  INSTALL_DESTINATION ${VESPER_CMAKE_PACKAGE_DIR})
write_basic_package_version_file("${CMAKE_BINARY_DIR}/native/VesperNativeConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/native/VesperNativeConfig.cmake"
  "${CMAKE_BINARY_DIR}/native/VesperNativeConfigVersion.cmake"
  DESTINATION ${VESPER_CMAKE_PACKAGE_DIR} COMPONENT Development)

configure_file("${CMAKE_CURRENT_LIST_DIR}/host/vesper-native.pc.in"
  "${CMAKE_BINARY_DIR}/native/vesper-native.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/native/vesper-native.pc" DESTINATION lib/pkgconfig
  COMPONENT Development)
