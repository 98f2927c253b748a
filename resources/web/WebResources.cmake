# Compiles the files that resources.rc lists into the library as the
# program's resources: a generated source holds one byte array per file and
# the table the resource functions search (platform/win/ResourceTable.h).
set(QZV_RESOURCE_LIST ${CMAKE_CURRENT_LIST_DIR}/resources.rc)
set(QZV_RESOURCE_TABLE ${CMAKE_BINARY_DIR}/generated/qzvProgramResources.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QZV_RESOURCE_LIST})

file(STRINGS ${QZV_RESOURCE_LIST} QZV_RESOURCE_LINES REGEX "^[A-Za-z0-9_]+[ \t]+RCDATA[ \t]+")
set(QZV_RESOURCE_FILES)
foreach(LINE ${QZV_RESOURCE_LINES})
  string(REGEX REPLACE "^[A-Za-z0-9_]+[ \t]+RCDATA[ \t]+\"([^\"]+)\".*$" "\\1" FILE_NAME "${LINE}")
  list(APPEND QZV_RESOURCE_FILES ${CMAKE_CURRENT_LIST_DIR}/${FILE_NAME})
endforeach()

add_custom_command(
  OUTPUT ${QZV_RESOURCE_TABLE}
  COMMAND ${CMAKE_COMMAND} -DLIST=${QZV_RESOURCE_LIST} -DOUTPUT=${QZV_RESOURCE_TABLE}
          -P ${CMAKE_CURRENT_LIST_DIR}/GenerateResourceTable.cmake
  DEPENDS ${QZV_RESOURCE_LIST} ${QZV_RESOURCE_FILES} ${CMAKE_CURRENT_LIST_DIR}/GenerateResourceTable.cmake
  COMMENT "Generating the program's resource table"
  VERBATIM)
target_sources(qzv PRIVATE ${QZV_RESOURCE_TABLE})
