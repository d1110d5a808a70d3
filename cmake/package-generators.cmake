# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): the Debian
# package carries the Linux packer, the zip carries satchel.exe; both carry the
# launcher images of both targets.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL packer images)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL packer_windows images docs_windows)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)  # it unpacks into satchel-<version>-windows-x64/
  set(CPACK_PACKAGE_FILE_NAME satchel-${CPACK_PACKAGE_VERSION}-windows-x64)
endif()
# Both carry the CMake package (lib/cmake/satchel/), beside the images.
list(APPEND CPACK_COMPONENTS_ALL cmake)
