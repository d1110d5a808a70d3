# satchel's CMake package: find_package(satchel CONFIG REQUIRED) gives
#
#   satchel::satchel                the installed packer, an imported executable
#   SATCHEL_EXECUTABLE              its path
#   satchel_add_launcher(<name> DIRECTORY dir ENTRY rel ...)
#                                   a build target that packs a launcher
#
# The packer is looked for beside this file, in <prefix>/bin, where
# `cmake --install`, the Debian package and the Windows zip all put it; its
# launcher images lie in <prefix>/lib/satchel/<target>/, where it finds them
# itself.  The packer runs on the build machine whatever the project builds
# for, so a cross build (mingw-w64 for a Windows application) uses it as well.
if(CMAKE_VERSION VERSION_LESS 3.20)
  set(satchel_FOUND FALSE)
  set(satchel_NOT_FOUND_MESSAGE "satchel_add_launcher needs CMake 3.20 or later")
  return()
endif()

get_filename_component(_satchel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(CMAKE_HOST_WIN32)
  set(_satchel_program "${_satchel_prefix}/bin/satchel.exe")
else()
  set(_satchel_program "${_satchel_prefix}/bin/satchel")
endif()
if(NOT EXISTS "${_satchel_program}")
  set(satchel_FOUND FALSE)
  set(satchel_NOT_FOUND_MESSAGE "the packer is missing at ${_satchel_program}")
  return()
endif()
set(SATCHEL_EXECUTABLE "${_satchel_program}")
if(NOT TARGET satchel::satchel)
  add_executable(satchel::satchel IMPORTED)
  set_target_properties(satchel::satchel PROPERTIES IMPORTED_LOCATION "${SATCHEL_EXECUTABLE}")
endif()
set(_SATCHEL_PACK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/satchel-pack.cmake")

# satchel_add_launcher(<name>
#     DIRECTORY dir              the application directory (relative: to the current source directory)
#     ENTRY rel                  the program to run, relative to it
#     [TARGET windows-x64|linux-x64]   default windows-x64, as the packer's
#     [OUTPUT file]              default <name>.exe (windows-x64) or <name>, in the current binary directory
#     [CONSOLE] [ICON file] [VERSION v] [SPEC text] [COMPANY text] [PRODUCT text]
#     [DESCRIPTION text] [FILE_VERSION v] [PRODUCT_VERSION v] [LEVEL n]
#     [EXCLUDE pattern...]       the packer's --exclude, one for each pattern
#     [OPTIONS arg...]           further arguments for `satchel pack`, as they are
#     [DEPENDS targets...]       targets that make or fill the directory, built first
#     [QUIET] [EXCLUDE_FROM_ALL])
#
# Adds the target <name>, built by default, whose launcher is the file in its
# property SATCHEL_LAUNCHER.  Directory, entry, icon and output may hold
# generator expressions ($<TARGET_FILE_DIR:app>).  A spec holds backslashes:
# write it as a bracket argument, SPEC [[{CACHE_DIR}\MyApp\1.0]].
#
# When it is rebuilt.  The files of the directory are not known when CMake
# configures the project (a build step usually puts them there), so the
# target runs in every build and looks at the directory itself: the names,
# sizes and modification times of everything below it, the icon, the
# arguments and the packer, compared with what they were at the last pack.
# When anything differs (a file changed, added or removed, an option changed,
# a new satchel) it packs again; when nothing does, it leaves the launcher
# alone, so that nothing that depends on the launcher is rebuilt.
function(satchel_add_launcher name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONSOLE;QUIET;EXCLUDE_FROM_ALL"
    "DIRECTORY;ENTRY;TARGET;OUTPUT;ICON;VERSION;SPEC;COMPANY;PRODUCT;DESCRIPTION;FILE_VERSION;PRODUCT_VERSION;LEVEL"
    "EXCLUDE;OPTIONS;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "satchel_add_launcher(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required DIRECTORY ENTRY)
    if(NOT DEFINED arg_${required} OR arg_${required} STREQUAL "")
      message(FATAL_ERROR "satchel_add_launcher(${name}): ${required} is required")
    endif()
  endforeach()
  if(NOT DEFINED arg_TARGET)
    set(arg_TARGET windows-x64)
  endif()
  if(NOT arg_TARGET MATCHES "^(windows-x64|linux-x64)$")
    message(FATAL_ERROR "satchel_add_launcher(${name}): TARGET is windows-x64 or linux-x64, not '${arg_TARGET}'")
  endif()
  if(NOT DEFINED arg_OUTPUT)
    set(arg_OUTPUT "${name}")
    if(arg_TARGET STREQUAL "windows-x64")
      string(APPEND arg_OUTPUT ".exe")
    endif()
  endif()
  _satchel_absolute(arg_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  _satchel_absolute(arg_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}")

  set(pack_args "${arg_DIRECTORY}" --entry "${arg_ENTRY}" --output "${arg_OUTPUT}" --target "${arg_TARGET}")
  if(arg_ICON)
    _satchel_absolute(arg_ICON "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND pack_args --icon "${arg_ICON}")
  endif()
  foreach(option SPEC COMPANY PRODUCT DESCRIPTION VERSION FILE_VERSION PRODUCT_VERSION LEVEL)
    if(DEFINED arg_${option})
      string(TOLOWER "--${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND pack_args "${flag}" "${arg_${option}}")
    endif()
  endforeach()
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(APPEND pack_args --exclude "${pattern}")
  endforeach()
  if(arg_CONSOLE)
    list(APPEND pack_args --console)
  endif()
  if(arg_QUIET)
    list(APPEND pack_args --quiet)
  endif()
  list(APPEND pack_args ${arg_OPTIONS})

  # Everything the build step needs, in a script of its own (generator
  # expressions evaluated), so that no argument has to survive a command line.
  set(state "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/satchel/${name}")
  set(content "set(SATCHEL_EXECUTABLE [==[${SATCHEL_EXECUTABLE}]==])\n")
  string(APPEND content "set(SATCHEL_DIRECTORY [==[${arg_DIRECTORY}]==])\n")
  string(APPEND content "set(SATCHEL_OUTPUT [==[${arg_OUTPUT}]==])\n")
  string(APPEND content "set(SATCHEL_ICON [==[${arg_ICON}]==])\n")
  string(APPEND content "set(SATCHEL_STAMP [==[${state}-$<CONFIG>.stamp]==])\n")
  string(APPEND content "set(SATCHEL_ARGUMENTS)\n")
  foreach(a IN LISTS pack_args)
    string(APPEND content "list(APPEND SATCHEL_ARGUMENTS [==[${a}]==])\n")
  endforeach()
  file(GENERATE OUTPUT "${state}-$<CONFIG>.cmake" CONTENT "${content}")

  set(all ALL)
  if(arg_EXCLUDE_FROM_ALL)
    set(all "")
  endif()
  # The launcher is a byproduct, so that Ninja knows what makes it; not
  # when it has the target's own name there (Ninja would see two rules).
  set(byproducts "${state}-$<CONFIG>.stamp")
  if(NOT arg_OUTPUT STREQUAL "${CMAKE_CURRENT_BINARY_DIR}/${name}")
    list(APPEND byproducts "${arg_OUTPUT}")
  endif()
  add_custom_target(${name} ${all}
    COMMAND "${CMAKE_COMMAND}" "-DSATCHEL_PARAMETERS=${state}-$<CONFIG>.cmake" -P "${_SATCHEL_PACK_SCRIPT}"
    BYPRODUCTS ${byproducts}
    COMMENT ""
    VERBATIM)
  set_target_properties(${name} PROPERTIES SATCHEL_LAUNCHER "${arg_OUTPUT}")
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
endfunction()

# A relative path taken from BASE; one that starts with a generator
# expression is left to it.
function(_satchel_absolute variable base)
  set(path "${${variable}}")
  if(NOT path MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${path}")
    set(path "${base}/${path}")
  endif()
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()
