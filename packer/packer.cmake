# The packer, satchel, with the host layer of the system it is built for:
# packer/host/posix for the host build, packer/host/win32 for satchel.exe (the
# SATCHEL_PACKER_ONLY cross build started from the host build).
find_package(Threads REQUIRED)
if(WIN32)
  set(SATCHEL_HOST win32)
  # Everything is linked in, so satchel.exe runs alone on any Windows.
  # libzstd: built with compression and threads by scripts/setup.sh.
  add_library(packer_zstd STATIC IMPORTED)
  set_target_properties(packer_zstd PROPERTIES
    IMPORTED_LOCATION ${SATCHEL_ZSTD_ROOT}/lib/libzstd.a
    INTERFACE_INCLUDE_DIRECTORIES ${SATCHEL_ZSTD_ROOT}/include)
  # zlib: Debian's libz-mingw-w64-dev, the static library.
  find_library(PACKER_ZLIB NAMES libz.a REQUIRED)
  find_path(PACKER_ZLIB_INCLUDE zlib.h REQUIRED)
  add_library(packer_zlib STATIC IMPORTED)
  set_target_properties(packer_zlib PROPERTIES
    IMPORTED_LOCATION ${PACKER_ZLIB} INTERFACE_INCLUDE_DIRECTORIES ${PACKER_ZLIB_INCLUDE})
  # CLI11 is header-only: the host's copy, seen through a directory that holds
  # nothing else, so that no other host header reaches the cross compiler.
  set(SATCHEL_CLI11_INCLUDE /usr/include CACHE PATH "the directory holding CLI/CLI.hpp")
  set(_cli11 ${CMAKE_BINARY_DIR}/cli11-include)
  file(MAKE_DIRECTORY ${_cli11})
  file(CREATE_LINK ${SATCHEL_CLI11_INCLUDE}/CLI ${_cli11}/CLI SYMBOLIC)
  add_library(packer_cli11 INTERFACE)
  target_include_directories(packer_cli11 SYSTEM INTERFACE ${_cli11})
  set(PACKER_LIBRARIES packer_zstd packer_cli11 Threads::Threads packer_zlib shell32)
else()
  set(SATCHEL_HOST posix)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  find_package(CLI11 CONFIG REQUIRED)
  find_package(ZLIB REQUIRED)
  set(PACKER_LIBRARIES PkgConfig::ZSTD CLI11::CLI11 Threads::Threads ZLIB::ZLIB)
endif()

file(GLOB PACKER_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/packer/*.cpp ${CMAKE_SOURCE_DIR}/packer/tree/*.cpp ${CMAKE_SOURCE_DIR}/packer/image/*.cpp
  ${CMAKE_SOURCE_DIR}/packer/host/${SATCHEL_HOST}/*.cpp)
list(FILTER PACKER_SOURCES EXCLUDE REGEX ".*/main\\.cpp$")
if(NOT WIN32)
  # Whether a group is the user's private one, read as the launcher reads it,
  # so that pack and extract trust what the launcher trusts.
  list(APPEND PACKER_SOURCES ${CMAKE_SOURCE_DIR}/platform/posix/accounts.cpp)
endif()
# The packer judges a directory spec with the launcher's own scan of it
# (dirspec/scan.cpp: pure, no platform call), so that its words about a spec
# are what the launcher does.
list(APPEND PACKER_SOURCES ${CMAKE_SOURCE_DIR}/dirspec/scan.cpp)
# The packer computes record checksums with the launcher's own CRC-32 (the
# checksum of a file on disk, in fsutil/file_crc32.cpp, needs the launcher's
# platform layer and stays out).
add_library(satchel_packer STATIC ${PACKER_SOURCES} ${CMAKE_SOURCE_DIR}/fsutil/crc32.cpp)
target_include_directories(satchel_packer PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(satchel_packer PUBLIC ${PACKER_LIBRARIES})
target_compile_options(satchel_packer PRIVATE ${SATCHEL_WARNINGS} -ffunction-sections -fdata-sections)
target_link_options(satchel_packer INTERFACE -Wl,--gc-sections)
# main.cpp picks the command; packer/commands/ holds one file per command.
file(GLOB PACKER_COMMANDS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packer/commands/*.cpp)
add_executable(satchel ${CMAKE_SOURCE_DIR}/packer/main.cpp ${PACKER_COMMANDS})
target_link_libraries(satchel PRIVATE satchel_packer)
target_compile_options(satchel PRIVATE ${SATCHEL_WARNINGS})
target_compile_definitions(satchel PRIVATE SATCHEL_VERSION="${PROJECT_VERSION}")
set(SATCHEL_BIN_OUT ${CMAKE_BINARY_DIR}/bin CACHE PATH "where the packer is built")
set_target_properties(satchel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SATCHEL_BIN_OUT})
if(NOT WIN32)
  include(${CMAKE_SOURCE_DIR}/packer/posix.cmake)  # the upper-case table, satchel-static
endif()
if(WIN32)
  # No libstdc++, libgcc or winpthread DLL beside it; no timestamp in the header.
  target_link_options(satchel PRIVATE -static -Wl,--no-insert-timestamp -s)
else()
  install(TARGETS satchel RUNTIME DESTINATION bin COMPONENT packer)
  # The manual page, compressed as Debian keeps them (-n: no name or time inside).
  set(_man ${CMAKE_BINARY_DIR}/satchel.1.gz)
  add_custom_command(OUTPUT ${_man}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/docs/man/satchel.1 ${CMAKE_BINARY_DIR}/satchel.1
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/satchel.1
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/satchel.1
    COMMENT "satchel.1.gz"
    VERBATIM)
  add_custom_target(satchel_man ALL DEPENDS ${_man})
  install(FILES ${_man} DESTINATION share/man/man1 COMPONENT packer)
  # The documentation, the licence and the notices of what launchers carry
  # from others: in share/doc/satchel/ of an install and of the Debian
  # package, and at the top of the zip (the docs_windows component, which
  # only the zip takes: a plain `cmake --install` leaves it out, so that the
  # prefix holds nothing but bin/, lib/ and share/).
  set(_docs ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/guide.md ${CMAKE_SOURCE_DIR}/LICENSE
            ${CMAKE_SOURCE_DIR}/NOTICES)
  install(FILES ${_docs} DESTINATION share/doc/satchel COMPONENT packer)
  install(FILES ${_docs} DESTINATION . COMPONENT docs_windows EXCLUDE_FROM_ALL)
endif()
