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
#     [DESCRIPTION text] [COPYRIGHT text] [FILE_VERSION v] [PRODUCT_VERSION v] [LEVEL n]
#     [EXCLUDE pattern...]       the packer's --exclude, one for each pattern
#     [OPTIONS arg...]           further arguments for `satchel pack`, as they are
#     [DEPENDS targets...]       targets that make or fill the directory, built first
#     [QUIET] [EXCLUDE_FROM_ALL])
#
# Adds the target <name>, built by default, whose launcher is the file in its
# property SATCHEL_LAUNCHER.  DIRECTORY, ENTRY, ICON and OUTPUT may hold
# generator expressions ($<TARGET_FILE_DIR:app>); every other value reaches
# the packer as it is written, '$<' included.  Each value is one argument of
# the packer whatever it holds (';', brackets, quotes).  A spec holds
# backslashes: write it as a bracket argument, SPEC [[{CACHE_DIR}\MyApp\1.0]].
#
# When it is rebuilt.  The files of the directory are not known when CMake
# configures the project (a build step usually puts them there), so the
# target runs in every build and looks at the directory itself: the names,
# sizes and modification times of everything below it, the icon, the
# arguments and the packer, compared with what they were at the last pack.
# When anything differs (a file changed, added or removed, an option changed,
# a new satchel) it packs again; when nothing does, it leaves the launcher
# alone, so that nothing that depends on the launcher is rebuilt.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20)  # the function keeps these when it runs (IN_LIST, for one)
function(satchel_add_launcher name)
  # The arguments are read one by one, never through a CMake list: a list
  # splits a value at each ';' and joins values around an unmatched '['.  A
  # keyword ends the values of the one before it, as with
  # cmake_parse_arguments.
  set(flags CONSOLE QUIET EXCLUDE_FROM_ALL)
  set(single DIRECTORY ENTRY TARGET OUTPUT ICON VERSION SPEC COMPANY PRODUCT DESCRIPTION COPYRIGHT
             FILE_VERSION PRODUCT_VERSION LEVEL)
  set(multi EXCLUDE OPTIONS DEPENDS)
  foreach(k IN LISTS flags single)
    unset(arg_${k})
  endforeach()
  foreach(k IN LISTS multi)
    set(arg_${k}_COUNT 0)  # values in arg_<k>_0, arg_<k>_1, ...
  endforeach()
  set(keyword "")
  set(i 1)
  while(i LESS ARGC)
    set(a "${ARGV${i}}")
    math(EXPR i "${i} + 1")
    if(a IN_LIST flags OR a IN_LIST single OR a IN_LIST multi)
      if(keyword IN_LIST single)
        message(FATAL_ERROR "satchel_add_launcher(${name}): ${keyword} needs a value")
      endif()
      set(keyword "${a}")
      if(a IN_LIST flags)
        set(arg_${a} TRUE)
        set(keyword "")
      endif()
    elseif(keyword IN_LIST single)
      set(arg_${keyword} "${a}")
      set(keyword "")
    elseif(keyword IN_LIST multi)
      set(arg_${keyword}_${arg_${keyword}_COUNT} "${a}")
      math(EXPR arg_${keyword}_COUNT "${arg_${keyword}_COUNT} + 1")
    else()
      message(FATAL_ERROR "satchel_add_launcher(${name}): unknown argument '${a}'")
    endif()
  endwhile()
  if(keyword IN_LIST single)
    message(FATAL_ERROR "satchel_add_launcher(${name}): ${keyword} needs a value")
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
  if(DEFINED arg_ICON)
    _satchel_absolute(arg_ICON "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()

  # What the build step needs (cmake/satchel-pack.cmake).  The values that
  # may hold generator expressions go into files of their own, one for each
  # configuration, as file(GENERATE) evaluates them; every other value is
  # written here as it is, each as a bracket argument that holds it whole.
  set(state "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/satchel/${name}")
  foreach(value DIRECTORY ENTRY OUTPUT ICON)
    if(DEFINED arg_${value})
      string(TOLOWER "${value}" suffix)
      file(GENERATE OUTPUT "${state}-$<CONFIG>.${suffix}" CONTENT "${arg_${value}}")
    endif()
  endforeach()
  _satchel_bracket(program "${SATCHEL_EXECUTABLE}")
  set(_satchel_text "set(SATCHEL_EXECUTABLE ${program})\n")
  if(DEFINED arg_ICON)
    string(APPEND _satchel_text "set(SATCHEL_HAS_ICON TRUE)\n")
  else()
    string(APPEND _satchel_text "set(SATCHEL_HAS_ICON FALSE)\n")
  endif()
  # The packer's arguments after the directory, the entry, the output and
  # the icon.
  set(_satchel_count 0)
  _satchel_argument(--target)
  _satchel_argument("${arg_TARGET}")
  foreach(option SPEC COMPANY PRODUCT DESCRIPTION COPYRIGHT VERSION FILE_VERSION PRODUCT_VERSION LEVEL)
    if(DEFINED arg_${option})
      string(TOLOWER "--${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      _satchel_argument("${flag}")
      _satchel_argument("${arg_${option}}")
    endif()
  endforeach()
  if(arg_EXCLUDE_COUNT GREATER 0)
    math(EXPR last "${arg_EXCLUDE_COUNT} - 1")
    foreach(n RANGE ${last})
      _satchel_argument(--exclude)
      _satchel_argument("${arg_EXCLUDE_${n}}")
    endforeach()
  endif()
  if(arg_CONSOLE)
    _satchel_argument(--console)
  endif()
  if(arg_QUIET)
    _satchel_argument(--quiet)
  endif()
  if(arg_OPTIONS_COUNT GREATER 0)
    math(EXPR last "${arg_OPTIONS_COUNT} - 1")
    foreach(n RANGE ${last})
      _satchel_argument("${arg_OPTIONS_${n}}")
    endforeach()
  endif()
  string(APPEND _satchel_text "set(SATCHEL_ARGUMENTS ${_satchel_count})\n")
  file(WRITE "${state}.cmake" "${_satchel_text}")

  set(all ALL)
  if(arg_EXCLUDE_FROM_ALL)
    set(all "")
  endif()
  # The launcher is a byproduct, so that Ninja knows what makes it; not
  # when it has the target's own name there (Ninja would see two rules), nor
  # when its name holds ';' (a byproduct is read as a list).
  set(byproducts "${state}-$<CONFIG>.stamp")
  if(NOT arg_OUTPUT STREQUAL "${CMAKE_CURRENT_BINARY_DIR}/${name}" AND NOT arg_OUTPUT MATCHES ";")
    list(APPEND byproducts "${arg_OUTPUT}")
  endif()
  add_custom_target(${name} ${all}
    COMMAND "${CMAKE_COMMAND}" "-DSATCHEL_PARAMETERS=${state}.cmake" "-DSATCHEL_EVALUATED=${state}-$<CONFIG>"
            -P "${_SATCHEL_PACK_SCRIPT}"
    BYPRODUCTS ${byproducts}
    COMMENT ""
    VERBATIM)
  set_target_properties(${name} PROPERTIES SATCHEL_LAUNCHER "${arg_OUTPUT}")
  if(arg_DEPENDS_COUNT GREATER 0)
    math(EXPR last "${arg_DEPENDS_COUNT} - 1")
    foreach(n RANGE ${last})
      add_dependencies(${name} "${arg_DEPENDS_${n}}")
    endforeach()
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

# VALUE as a bracket argument that holds it whole, whatever it holds: one
# more '=' than the longest run that follows a ']' in it, and a newline after
# the opening bracket (which CMake drops), so that a value beginning with one
# keeps it.
function(_satchel_bracket out value)
  set(equals "=")
  while(1)
    string(FIND "${value}" "]${equals}" at)
    if(at EQUAL -1)
      break()
    endif()
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[\n${value}]${equals}]" PARENT_SCOPE)
endfunction()

# One more argument for the packer, in the text of the parameters file
# (_satchel_text, _satchel_count of satchel_add_launcher).
function(_satchel_argument value)
  _satchel_bracket(quoted "${value}")
  set(_satchel_text "${_satchel_text}set(SATCHEL_ARGUMENT_${_satchel_count} ${quoted})\n" PARENT_SCOPE)
  math(EXPR next "${_satchel_count} + 1")
  set(_satchel_count ${next} PARENT_SCOPE)
endfunction()
cmake_policy(POP)
