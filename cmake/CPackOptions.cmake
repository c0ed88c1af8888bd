# Read by cpack for each generator it runs: the Debian package installs under /usr, the
# source tarball holds the tree at its own top folder.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
