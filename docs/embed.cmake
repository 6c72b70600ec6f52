# Turns one file into a C++ source that holds its bytes, so the agent serves
# its API document and viewer without any file beside the binary.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DSYMBOL=<identifier> -P embed.cmake
#
# The result defines `extern const std::string_view ostrel::docs::internal::<SYMBOL>`
# over a string literal of \xNN escapes, 64 bytes a line. A string literal is
# used rather than a brace list of integers: GCC compiles a 2 MB literal in a
# fraction of the time and memory a 2 MB initializer list takes.
cmake_minimum_required(VERSION 3.25)

foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake: -D${var}=... is required")
  endif()
endforeach()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "embed.cmake: ${INPUT} does not exist")
endif()

file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)

# Every byte becomes \xNN. The hex digits of the next byte cannot extend an
# escape because each escape is followed by a backslash or a closing quote.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# Break after every 64 escapes (256 characters) into adjacent literals.
string(REPEAT "." 256 line)
string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")

get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} by docs/embed.cmake; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace ostrel::docs::internal {\n"
  "namespace {\n"
  "// ${size} bytes.\n"
  "constexpr char kData[] =\n"
  "    \"${escaped}\";\n"
  "}  // namespace\n\n"
  "extern const std::string_view ${SYMBOL};\n"
  "constinit const std::string_view ${SYMBOL}(kData, sizeof(kData) - 1);\n\n"
  "}  // namespace ostrel::docs::internal\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
