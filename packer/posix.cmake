# What only the packer's Linux build has (included by packer/packer.cmake):
# its upper-case table.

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
target_sources(satchel_packer PRIVATE ${PACKER_UPPER_CASE_TABLE})
target_include_directories(satchel_packer PRIVATE ${_generated})
