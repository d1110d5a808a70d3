# What only the packer's Linux build has (included by packer/packer.cmake):
# its upper-case table, and satchel-static, the packer of the npm package
# satchel-linux-x64.

# The C.UTF-8 locale's upper case as a table (packer/host/posix/upper_case.cpp),
# made here from the building machine's locale.
add_executable(upper_case_table ${CMAKE_SOURCE_DIR}/packer/host/posix/generate/upper_case_table.cpp)
target_compile_options(upper_case_table PRIVATE ${SATCHEL_WARNINGS})
set(_generated ${CMAKE_BINARY_DIR}/generated)
set(PACKER_UPPER_CASE_TABLE ${_generated}/upper_case_table.inc)
add_custom_command(OUTPUT ${PACKER_UPPER_CASE_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_generated}
  COMMAND upper_case_table ${PACKER_UPPER_CASE_TABLE}
  DEPENDS upper_case_table
  COMMENT "the upper-case table of the C.UTF-8 locale"
  VERBATIM)
# One target makes it, for every library that compiles upper_case.cpp (the
# packer's, and the fuzz build's instrumented copy).
add_custom_target(packer_upper_case_table DEPENDS ${PACKER_UPPER_CASE_TABLE})
set(PACKER_GENERATED_DIR ${_generated})
add_dependencies(satchel_packer packer_upper_case_table)
target_include_directories(satchel_packer PRIVATE ${_generated})

# satchel-static: the same packer with nothing of the system's but the
# kernel (no program interpreter, no shared library, no name service or
# locale files), so that the npm package's packer runs on any x86-64 Linux
# whatever its C library, in a slim container or a bare root too.  It
# compresses with a static, multi-threaded libzstd that scripts/setup.sh
# builds from Debian's libzstd source package, and is built only when that is
# there; the Debian package and the install keep the packer `satchel`, linked
# against the system's libraries.
set(SATCHEL_STATIC_ZSTD ${CMAKE_BINARY_DIR}/deps/zstd-static CACHE PATH
    "libzstd with compression, multi-threaded, static, for the npm package's packer")
find_library(PACKER_STATIC_ZLIB NAMES libz.a)
if(SATCHEL_SANITIZE)
  return()  # the sanitizers' runtimes are shared libraries
endif()
if(NOT EXISTS ${SATCHEL_STATIC_ZSTD}/lib/libzstd.a OR NOT PACKER_STATIC_ZLIB)
  message(STATUS "no satchel-static (the npm package's packer): no static libzstd at ${SATCHEL_STATIC_ZSTD} "
                 "(SATCHEL_BUILD_DIR=${CMAKE_BINARY_DIR} bash ${CMAKE_SOURCE_DIR}/scripts/setup.sh builds it, "
                 "or -DSATCHEL_STATIC_ZSTD=DIR/deps/zstd-static names another build directory's) "
                 "or no libz.a (zlib1g-dev)")
  return()
endif()
add_library(static_zstd STATIC IMPORTED)
set_target_properties(static_zstd PROPERTIES
  IMPORTED_LOCATION ${SATCHEL_STATIC_ZSTD}/lib/libzstd.a
  INTERFACE_INCLUDE_DIRECTORIES ${SATCHEL_STATIC_ZSTD}/include)
add_library(static_zlib STATIC IMPORTED)
set_target_properties(static_zlib PROPERTIES IMPORTED_LOCATION ${PACKER_STATIC_ZLIB})
# Compiled again, against the headers of the libzstd it links.
add_library(satchel_packer_static STATIC ${PACKER_SOURCES} ${CMAKE_SOURCE_DIR}/fsutil/crc32.cpp)
add_dependencies(satchel_packer_static packer_upper_case_table)
target_include_directories(satchel_packer_static BEFORE PUBLIC ${SATCHEL_STATIC_ZSTD}/include)
target_include_directories(satchel_packer_static PUBLIC ${CMAKE_SOURCE_DIR} PRIVATE ${_generated})
target_link_libraries(satchel_packer_static PUBLIC static_zstd CLI11::CLI11 Threads::Threads static_zlib)
target_compile_options(satchel_packer_static PRIVATE ${SATCHEL_WARNINGS} -ffunction-sections -fdata-sections)
add_executable(satchel-static ${CMAKE_SOURCE_DIR}/packer/main.cpp ${PACKER_COMMANDS})
target_link_libraries(satchel-static PRIVATE satchel_packer_static)
target_compile_options(satchel-static PRIVATE ${SATCHEL_WARNINGS})
target_compile_definitions(satchel-static PRIVATE SATCHEL_VERSION="${PROJECT_VERSION}")
# --fatal-warnings: the C library warns at link time of each call that needs
# its shared parts at run time (getpwuid, getaddrinfo, dlopen, iconv_open:
# "Using 'getpwuid' in statically linked applications requires at runtime
# the shared libraries ..."); such a call fails the build instead.
target_link_options(satchel-static PRIVATE -static-pie -pthread -Wl,--gc-sections -Wl,--fatal-warnings -s)
set_target_properties(satchel-static PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SATCHEL_BIN_OUT})
