# The build step of satchel_add_launcher() (satchelConfig.cmake), run as
#   cmake -DSATCHEL_PARAMETERS=<file> -DSATCHEL_EVALUATED=<prefix> -P satchel-pack.cmake
# The parameters file sets SATCHEL_EXECUTABLE, SATCHEL_HAS_ICON and
# SATCHEL_ARGUMENTS, the number of the packer's further arguments, which are
# SATCHEL_ARGUMENT_0, SATCHEL_ARGUMENT_1 and so on.  <prefix>.directory,
# .entry, .output and .icon hold those values with their generator
# expressions evaluated for the configuration being built, and <prefix>.stamp
# is this step's own.
#
# No value is ever taken into a CMake list or a command line of several
# values at once: the packer's command is made of references to the
# variables that hold them, so that each reaches it as one argument, ';'
# and all.
#
# Packs only when the launcher is missing or something it is made from has
# changed since the last pack.  What it is made from is summed up in a
# listing: the packer's arguments, and the digest that the packer itself
# makes of the directory, the icon and the packer (satchel --tree-digest:
# every entry's name, kind, size and modification time).  The stamp file
# keeps the listing's hash and the launcher's own size and time as this step
# wrote it.  The listing is taken before packing, so a file that changes
# while it is packed is seen at the next build.
cmake_minimum_required(VERSION 3.20)
include("${SATCHEL_PARAMETERS}")

foreach(value DIRECTORY ENTRY OUTPUT ICON)
  string(TOLOWER "${value}" suffix)
  set(SATCHEL_${value} "")
  if(NOT value STREQUAL "ICON" OR SATCHEL_HAS_ICON)
    file(READ "${SATCHEL_EVALUATED}.${suffix}" SATCHEL_${value})
  endif()
endforeach()
set(SATCHEL_STAMP "${SATCHEL_EVALUATED}.stamp")

if(NOT IS_DIRECTORY "${SATCHEL_DIRECTORY}")
  message(FATAL_ERROR "satchel: the application directory ${SATCHEL_DIRECTORY} does not exist")
endif()

# The whole command, as the names of the variables that hold its arguments.
set(command_arguments "\"\${SATCHEL_DIRECTORY}\" --entry \"\${SATCHEL_ENTRY}\" --output \"\${SATCHEL_OUTPUT}\"")
set(digest_arguments "\"\${SATCHEL_DIRECTORY}\" \"\${SATCHEL_EXECUTABLE}\"")
if(SATCHEL_HAS_ICON)
  string(APPEND command_arguments " --icon \"\${SATCHEL_ICON}\"")
  string(APPEND digest_arguments " \"\${SATCHEL_ICON}\"")
endif()
set(listing "")
foreach(value DIRECTORY ENTRY OUTPUT ICON)
  string(LENGTH "${SATCHEL_${value}}" length)
  string(APPEND listing "${value} ${length} ${SATCHEL_${value}}\n")
endforeach()
if(SATCHEL_ARGUMENTS GREATER 0)
  math(EXPR last "${SATCHEL_ARGUMENTS} - 1")
  foreach(n RANGE ${last})
    string(APPEND command_arguments " \"\${SATCHEL_ARGUMENT_${n}}\"")
    string(LENGTH "${SATCHEL_ARGUMENT_${n}}" length)
    string(APPEND listing "arg ${length} ${SATCHEL_ARGUMENT_${n}}\n")
  endforeach()
endif()

cmake_language(EVAL CODE "execute_process(COMMAND \"\${SATCHEL_EXECUTABLE}\" --tree-digest ${digest_arguments}
                          OUTPUT_VARIABLE digest OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE digest_status)")
string(APPEND listing "digest ${digest}\n")
string(SHA256 listing_hash "${listing}")

# One line for the launcher: size and time.
function(_satchel_describe path out)
  if(EXISTS "${path}")
    file(SIZE "${path}" size)
  else()
    set(size "-")
  endif()
  file(TIMESTAMP "${path}" time "%s.%f" UTC)
  set(${out} "${size} ${time}" PARENT_SCOPE)
endfunction()

if(digest_status EQUAL 0 AND EXISTS "${SATCHEL_OUTPUT}" AND EXISTS "${SATCHEL_STAMP}")
  _satchel_describe("${SATCHEL_OUTPUT}" output_line)
  file(READ "${SATCHEL_STAMP}" stamp)
  if(stamp STREQUAL "${listing_hash}\n${output_line}\n")
    return()  # up to date
  endif()
endif()

file(REMOVE "${SATCHEL_STAMP}")
message(STATUS "satchel: packing ${SATCHEL_OUTPUT}")
cmake_language(EVAL CODE "execute_process(COMMAND \"\${SATCHEL_EXECUTABLE}\" pack ${command_arguments}
                          RESULT_VARIABLE status)")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "satchel: packing ${SATCHEL_OUTPUT} failed (${status})")
endif()
if(digest_status EQUAL 0)  # else the packer could not sum up the tree: it packs again next time
  _satchel_describe("${SATCHEL_OUTPUT}" output_line)
  file(WRITE "${SATCHEL_STAMP}" "${listing_hash}\n${output_line}\n")
endif()
