// The socket-table line parser and the local-address parser on any text:
// no crash, rows have more than nine fields, and an accepted local address
// is an address and port the bind-string parser takes.
#include <cstdint>
#include <string_view>

#include "bindings/bindstr.h"
#include "bindings/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto line = bm::bindings::ParseSocketLine(text);
  if (line.kind == bm::bindings::LineKind::kRow && line.fields.size() <= 9) __builtin_trap();
  for (std::string_view f : line.fields) {
    if (f.empty()) __builtin_trap();
  }
  const std::string_view addr = line.fields.size() > 1 ? line.fields[1] : text;
  const auto parsed = bm::bindings::ParseSocketAddress(addr);
  if (parsed.ok() && bm::bindings::GetBindStr(*parsed).empty()) __builtin_trap();
  return 0;
}
