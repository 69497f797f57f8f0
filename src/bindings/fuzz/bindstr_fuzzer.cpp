// The bind-string parsers on any text: no crash, and every result they
// accept is canonical (parses back to itself).
#include <cstdint>
#include <string_view>

#include "bindings/bindings.h"
#include "bindings/bindstr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string b = bm::bindings::GetBindStr(text);
  if (!b.empty() && bm::bindings::GetBindStr(b) != b) __builtin_trap();
  const std::string ip = bm::bindings::GetIPStr(text);
  if (!ip.empty() && bm::bindings::GetIPStr(ip) != ip) __builtin_trap();
  (void)bm::bindings::SplitHostAndPort(text);
  // Resolution is not fuzzed: a resolver that knows no names.
  const auto none = [](const std::string&) -> bm::Result<std::vector<bm::bindings::IP>> {
    return bm::Err("no resolver");
  };
  for (const bool resolve : {false, true}) {
    const auto parsed = bm::bindings::ParseBindings(text, resolve, none);
    if (parsed &&
        (parsed->bind.empty() || !bm::bindings::ParseBindings(parsed->String(), false).has_value())) {
      __builtin_trap();
    }
  }
  return 0;
}
