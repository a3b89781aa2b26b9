# Writes a C++ source that holds a dictionary text file byte for byte.
# Usage: cmake -DINPUT=<text file> -DOUTPUT=<.cpp> -P embed_dictionary.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "recognizer dictionary ${INPUT} not found")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${name}; do not edit.
#include <cstddef>

namespace ocr::generated {
extern const unsigned char dictionaryBytes[];
extern const std::size_t dictionarySize;
extern const char dictionaryName[];
// One extra zero byte keeps the array non-empty for an empty file.
const unsigned char dictionaryBytes[] = {
    ${bytes}0x00};
const std::size_t dictionarySize = ${size};
const char dictionaryName[] = \"${name}\";
}  // namespace ocr::generated
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
