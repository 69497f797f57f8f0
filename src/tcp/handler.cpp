/*
 * Maps each connection event to a fixed dotted name; the switch has no default, so a value outside
 * the enumerators drops through to the empty view, and the views point at string literals that
 * never expire.
 */
#include "tcp/handler.h"

namespace bm::tcp {

std::string_view ConnectionStateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::kOpenSyn:
      return "open.syn";
    case ConnectionState::kOpenNoSyn:
      return "open.nosyn";
    case ConnectionState::kOpenHint:
      return "open.hint";
    case ConnectionState::kCloseFin:
      return "close.fin";
    case ConnectionState::kCloseRst:
      return "close.rst";
    case ConnectionState::kCloseLru:
      return "close.lru";
    case ConnectionState::kCloseHint:
      return "close.hint";
    case ConnectionState::kCloseDecoder:
      return "close.decoder";
    case ConnectionState::kEncrypted:
      return "encrypted";
  }
  return "";
}

}  // namespace bm::tcp
