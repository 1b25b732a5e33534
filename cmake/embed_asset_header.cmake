# Writes a C++ header that holds the bytes of one asset file as a std::string_view constant.
# Run as a script by kelvorine_embed_asset (cmake/embed_asset.cmake), at build time:
#   cmake -DINPUT=file -DOUTPUT=header -DNAME=CONSTANT -P embed_asset_header.cmake
# Every byte becomes a "\xNN" escape, so the constant is the file exactly, whatever it holds.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# 32 bytes a line, each line a string literal of its own; adjacent literals join into one.
set(lines "")
set(at 0)
while(at LESS hex_length)
  string(SUBSTRING "${hex}" ${at} 64 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
  string(APPEND lines "    \"${chunk}\"\n")
  math(EXPR at "${at} + 64")
endwhile()
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${source_name}; edit that file, not this one.\n"
  "#pragma once\n\n#include <string_view>\n\nnamespace kelvorine {\n\n"
  "inline constexpr std::string_view ${NAME}{\n    \"\"\n${lines}    , ${size}};\n\n}  // namespace kelvorine\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
