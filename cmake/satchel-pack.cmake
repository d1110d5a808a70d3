# The build step of satchel_add_launcher() (satchelConfig.cmake), run as
#   cmake -DSATCHEL_PARAMETERS=<file> -P satchel-pack.cmake
# The parameters file sets SATCHEL_EXECUTABLE, SATCHEL_DIRECTORY,
# SATCHEL_OUTPUT, SATCHEL_ICON, SATCHEL_STAMP and SATCHEL_ARGUMENTS (the
# whole argument list of `satchel pack`).
#
# Packs only when the launcher is missing or something it is made from has
# changed since the last pack.  What it is made from is summed up in a
# listing: the packer's arguments; the packer, the icon and every entry below
# the directory, each with its size and modification time (to the
# microsecond).  The stamp file keeps the listing's hash and the launcher's
# own size and time as this step wrote it.  The listing is taken before
# packing, so a file that changes while it is packed is seen at the next build.
cmake_minimum_required(VERSION 3.20)
include("${SATCHEL_PARAMETERS}")

if(NOT IS_DIRECTORY "${SATCHEL_DIRECTORY}")
  message(FATAL_ERROR "satchel: the application directory ${SATCHEL_DIRECTORY} does not exist")
endif()

# One line for a file or directory: kind, size and time.
function(_satchel_describe path out)
  if(IS_DIRECTORY "${path}")
    set(line "d")
  elseif(EXISTS "${path}")
    file(SIZE "${path}" size)
    set(line "f ${size}")
  else()
    set(line "-")  # a dangling link: left out by the packer, seen if it is mended
  endif()
  file(TIMESTAMP "${path}" time "%s.%f" UTC)
  set(${out} "${line} ${time}" PARENT_SCOPE)
endfunction()

set(listing "")
foreach(a IN LISTS SATCHEL_ARGUMENTS)
  string(APPEND listing "arg ${a}\n")
endforeach()
_satchel_describe("${SATCHEL_EXECUTABLE}" line)
string(APPEND listing "packer ${line}\n")
if(SATCHEL_ICON)
  _satchel_describe("${SATCHEL_ICON}" line)
  string(APPEND listing "icon ${line}\n")
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${SATCHEL_DIRECTORY}" "${SATCHEL_DIRECTORY}/*")
list(SORT entries)
foreach(entry IN LISTS entries)
  _satchel_describe("${SATCHEL_DIRECTORY}/${entry}" line)
  string(APPEND listing "${entry}\t${line}\n")
endforeach()
string(SHA256 listing_hash "${listing}")

if(EXISTS "${SATCHEL_OUTPUT}" AND EXISTS "${SATCHEL_STAMP}")
  _satchel_describe("${SATCHEL_OUTPUT}" output_line)
  file(READ "${SATCHEL_STAMP}" stamp)
  if(stamp STREQUAL "${listing_hash}\n${output_line}\n")
    return()  # up to date
  endif()
endif()

file(REMOVE "${SATCHEL_STAMP}")
message(STATUS "satchel: packing ${SATCHEL_OUTPUT}")
execute_process(COMMAND "${SATCHEL_EXECUTABLE}" pack ${SATCHEL_ARGUMENTS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "satchel: packing ${SATCHEL_OUTPUT} failed (${status})")
endif()
_satchel_describe("${SATCHEL_OUTPUT}" output_line)
file(WRITE "${SATCHEL_STAMP}" "${listing_hash}\n${output_line}\n")
