# Run by cpack before it packs: puts the LuaRocks description made at configuring into the
# top folder of the source tarball, so that `luarocks make` where it is unpacked finds it.
# The Debian package needs nothing of it.
if(NOT CPACK_GENERATOR STREQUAL "TGZ" OR NOT CPACK_VESPER_ROCK_FILE)
  return()
endif()
set(_top "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(IS_DIRECTORY "${_top}/${CPACK_SOURCE_PACKAGE_FILE_NAME}")
  set(_top "${_top}/${CPACK_SOURCE_PACKAGE_FILE_NAME}")
endif()
file(COPY "${CPACK_VESPER_ROCK_FILE}" DESTINATION "${_top}")
