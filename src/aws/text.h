// Small text helpers of this folder.
#pragma once

#include <string>
#include <string_view>

namespace bm::aws {

// s in double quotes, with quotes, backslashes and bytes outside printable
// ASCII escaped; for names and paths in messages.
std::string QuoteText(std::string_view s);

// At most max bytes of s, as QuoteText shows them, with "..." when cut.
std::string QuoteTextCut(std::string_view s, std::size_t max);

}  // namespace bm::aws
