# Writes a C++ source holding the bytes of a PEM bundle:
#   cmake -DIN=bundle.pem -DOUT=ca_bundle_data.cpp -P embed_bundle.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${IN}; do not edit.
#include <cstddef>
namespace bm::net {
extern const unsigned char kBuiltinCaBundleData[] = {
${bytes}
};
extern const std::size_t kBuiltinCaBundleSize = ${size};
}  // namespace bm::net
")
file(RENAME "${OUT}.tmp" "${OUT}")
