/*
 * Tells ReplyPairing how a command affects the order of replies. Classify matches the command
 * word, and for CLIENT REPLY its arguments, against the few special names; everything else is
 * kPlain with one reply. Push then turns the class and count into the number of replies to wait
 * for.
 */
#include "redis/pairing.h"

#include <iterator>

namespace bm::redis {

// Only s is folded, and only its ASCII letters, so upper must already be in capitals: "get"
// matches "GET", but "GET" does not match "get".
bool WordIs(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    const char u = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (u != upper[k]) return false;
  }
  return true;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

CommandClass Classify(std::string_view command, std::span<const std::string_view> args, uint32_t& replies) {
  replies = 1;
  // An inline command comes as one line: its words are split here (a few
  // views, nothing allocated), as the server splits it.
  if (args.empty() && command.find_first_of(" \t") != std::string_view::npos) {
    // A split word holds no blank, so the nested call on these words cannot split again.
    std::string_view words[16];
    std::size_t n = 0, i = 0;
    while (i < command.size() && n < std::size(words)) {
      while (i < command.size() && IsBlank(command[i])) ++i;
      const std::size_t b = i;
      while (i < command.size() && !IsBlank(command[i])) ++i;
      if (i > b) words[n++] = command.substr(b, i - b);
    }
    if (n == 0) return CommandClass::kPlain;
    // (An inline SUBSCRIBE of more than 15 channels gets more replies than
    // counted here: its connection falls back to the turn rule.)
    return Classify(words[0], std::span<const std::string_view>(words + 1, n - 1), replies);
  }
  // EXEC (4) and PUNSUBSCRIBE (12) are the shortest and longest names compared below. The check
  // also keeps command[0] from being read on an empty text.
  if (command.size() < 4 || command.size() > 12) return CommandClass::kPlain;
  switch (command[0] | 0x20) {
    case 'm':
      if (WordIs(command, "MULTI")) return CommandClass::kMulti;
      if (WordIs(command, "MONITOR")) return CommandClass::kMonitor;
      break;
    case 'e':
      if (WordIs(command, "EXEC")) return CommandClass::kExec;
      break;
    case 'd':
      if (WordIs(command, "DISCARD")) return CommandClass::kDiscard;
      break;
    case 'r':
      if (WordIs(command, "RESET")) return CommandClass::kReset;
      break;
    case 's':
    case 'p':
    case 'u':
      if (WordIs(command, "SUBSCRIBE") || WordIs(command, "SSUBSCRIBE") || WordIs(command, "PSUBSCRIBE")) {
        // SUBSCRIBE a b gives 2. Without channels the count is 0, which Push turns into one
        // awaited reply unless replies are off.
        replies = static_cast<uint32_t>(args.size());
        return CommandClass::kSubscribe;
      }
      if (WordIs(command, "UNSUBSCRIBE") || WordIs(command, "SUNSUBSCRIBE") ||
          WordIs(command, "PUNSUBSCRIBE")) {
        replies = static_cast<uint32_t>(args.size());
        return CommandClass::kUnsubscribe;
      }
      break;
    case 'c':
      // The count stays 1 for all three, but Push sets its own: none for OFF and SKIP, one for ON.
      if (args.size() == 2 && WordIs(command, "CLIENT") && WordIs(args[0], "REPLY")) {
        if (WordIs(args[1], "OFF")) return CommandClass::kReplyOff;
        if (WordIs(args[1], "SKIP")) return CommandClass::kReplySkip;
        if (WordIs(args[1], "ON")) return CommandClass::kReplyOn;
      }
      break;
    default:
      break;
  }
  return CommandClass::kPlain;
}

}  // namespace bm::redis
