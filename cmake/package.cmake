# The two packages that `cmake --build build --target package` writes into
# the build directory, from the install components:
#   satchel_<version>_amd64.deb       packer (Linux) + images     /usr/bin/satchel, /usr/lib/satchel/<target>/
#   satchel-<version>-windows-x64.zip packer_windows + images     satchel-<version>-windows-x64/bin/satchel.exe,
#                                                                 .../lib/satchel/<target>/
# Both keep the packer in bin/ and the launcher images of both targets in
# lib/satchel/<target>/ beside it, where the packer looks for them (relative
# to its own executable), so either runs from wherever it is unpacked.
# Which components each generator takes is chosen in package-generators.cmake.
set(CPACK_PACKAGE_NAME satchel)
set(CPACK_PACKAGE_VENDOR "satchel")
set(CPACK_PACKAGE_CONTACT "satchel developers <satchel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ship an application as one executable that unpacks and runs it")
set(CPACK_PACKAGE_DESCRIPTION "satchel packs an application directory into one launcher program for \
Windows x86-64 or Linux x86-64. The launcher unpacks the files into a per-user \
cache directory and runs the application; the packer needs no compiler.")
set(CPACK_GENERATOR DEB ZIP)
set(CPACK_OUTPUT_FILE_PREFIX packages)  # relative to where cpack runs: the build directory for --target package
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES OFF)  # the launcher images are stripped already; the Windows ones are not ELF

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME satchel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_ARCHIVE_FILE_NAME satchel-${PROJECT_VERSION}-windows-x64)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package-generators.cmake)
include(CPack)
