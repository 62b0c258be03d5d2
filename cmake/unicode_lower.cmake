# The tables of the full lower-case mapping, generated from the Unicode Character Database files
# of the build host (Debian's unicode-data) into the build folder. The generator runs on the
# host, so a cross build uses it the same way.
set(DUSKVALE_UCD_DIR /usr/share/unicode CACHE PATH "Folder of UnicodeData.txt, SpecialCasing.txt, DerivedCoreProperties.txt")
find_program(DV_PYTHON3 python3 REQUIRED)
foreach(ucd_file UnicodeData.txt SpecialCasing.txt DerivedCoreProperties.txt)
  if(NOT EXISTS ${DUSKVALE_UCD_DIR}/${ucd_file})
    message(FATAL_ERROR "${DUSKVALE_UCD_DIR}/${ucd_file} is missing: run scripts/bootstrap (Debian package unicode-data)")
  endif()
endforeach()
set(DV_UNICODE_LOWER_TABLES ${CMAKE_BINARY_DIR}/generated/unicode_lower_tables.h)
add_custom_command(
  OUTPUT ${DV_UNICODE_LOWER_TABLES}
  COMMAND ${DV_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/unicode_lower_tables.py ${DUSKVALE_UCD_DIR}
          ${DV_UNICODE_LOWER_TABLES}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unicode_lower_tables.py ${DUSKVALE_UCD_DIR}/UnicodeData.txt
          ${DUSKVALE_UCD_DIR}/SpecialCasing.txt ${DUSKVALE_UCD_DIR}/DerivedCoreProperties.txt
  COMMENT "Generating the Unicode lower-case tables"
  VERBATIM)
target_sources(duskvale_core PRIVATE ${DV_UNICODE_LOWER_TABLES})
