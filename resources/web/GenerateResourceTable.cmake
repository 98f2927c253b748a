# cmake -DLIST=<resources.rc> -DOUTPUT=<file.cpp> -P GenerateResourceTable.cmake
#
# Writes the resource table of platform/win/ResourceTable.h: for every line
# "NAME RCDATA "file"" of the list, the file's bytes under NAME (upper case).
# Lines that start with "//" and blank lines are skipped.
get_filename_component(DIR ${LIST} DIRECTORY)
file(STRINGS ${LIST} LINES)
set(ARRAYS "")
set(ENTRIES "")
set(COUNT 0)
foreach(LINE IN LISTS LINES)
  if(LINE MATCHES "^[ \t]*(//.*)?$")
    continue()
  endif()
  if(NOT LINE MATCHES "^([A-Za-z0-9_]+)[ \t]+RCDATA[ \t]+\"([^\"]+)\"[ \t]*$")
    message(FATAL_ERROR "${LIST}: not a resource line: ${LINE}")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" NAME)
  set(FILE_NAME "${CMAKE_MATCH_2}")
  file(READ "${DIR}/${FILE_NAME}" HEX HEX)
  string(LENGTH "${HEX}" HEX_LENGTH)
  math(EXPR SIZE "${HEX_LENGTH} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
  # Sixteen bytes a line (CMake's expressions have no counted repeats).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 SIXTEEN)
  string(REGEX REPLACE "(${SIXTEEN})" "\\1\n    " BYTES "${BYTES}")
  # An empty file still needs an array of one byte.
  if(SIZE EQUAL 0)
    set(BYTES "0x00")
  endif()
  string(APPEND ARRAYS "// ${FILE_NAME}\nconst uint8_t K${NAME}[] = {\n    ${BYTES}\n};\n\n")
  string(APPEND ENTRIES "    {RT_RCDATA_ID, \"${NAME}\", K${NAME}, ${SIZE}},\n")
  math(EXPR COUNT "${COUNT} + 1")
endforeach()

set(TEXT "// Generated from resources.rc by GenerateResourceTable.cmake; do not edit.
#include \"platform/win/ResourceTable.h\"

namespace qzv::win {

namespace {

${ARRAYS}}  // namespace

const TResourceEntry GProgramResources[] = {
${ENTRIES}};
const size_t GProgramResourceCount = ${COUNT};

}  // namespace qzv::win
")
# Rewritten only when it changes, so nothing is rebuilt for nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} OLD)
  if(OLD STREQUAL TEXT)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${TEXT}")
