# Writes a C++ source holding the page's files as byte arrays:
#   cmake -DOUT=assets_data.cpp "-DFILES=/assets/app.js|/path/app.js;..." -P embed_assets.cmake
# Each entry is "URL path|file"; the table is read by assets.cpp.
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS FILES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the generated file readable by tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "// ${file}\nconst unsigned char kFile${index}[] = {\n${bytes}\n};\n")
  string(APPEND table "    {\"${url}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time from the page's files; do not edit.
#include \"webui/embedded.h\"
namespace bm::webui {
namespace {
${arrays}
}  // namespace
extern const EmbeddedFile kEmbeddedFiles[] = {
${table}};
extern const std::size_t kEmbeddedFileCount = ${index};
}  // namespace bm::webui
")
file(RENAME "${OUT}.tmp" "${OUT}")
