#include "digest/command_text.h"

#include "digest/secrets.h"

namespace bm::digest {

namespace {

// A command name sent as a bulk string is almost always one plain word: no
// blank, NUL or quote, so that splitting it as an inline line would give the
// word itself.
bool PlainWord(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (IsSpace(u) || u == '\0' || c == '"' || c == '\'') return false;
  }
  return true;
}

}  // namespace

std::string CommandText(std::string_view command, std::span<const std::string_view> args) {
  std::string out;
  AppendCommandText(out, command, args);
  return out;
}

void AppendCommandText(std::string& out, std::string_view command, std::span<const std::string_view> args) {
  const size_t start = out.size();
  size_t size = command.size() + 1;
  for (std::string_view a : args) size += a.size() + 1;
  out.reserve(start + size);
  const bool plain = PlainWord(command);
  SecretScanner secrets((plain ? 1 : InlineWords::Count(command)) + args.size());

  // The command text, with its secret words replaced and every other byte
  // kept as it came.
  if (plain) {
    const bool fits = command.size() <= InlineWords::kValueCapacity;
    out += secrets.Next(fits ? command : std::string_view()) ? kRedacted : command;
  } else {
    InlineWords words(command);
    InlineWords::Word w;
    size_t copied = 0;
    while (secrets.active() && words.Next(w)) {
      if (secrets.Next(w.value)) {
        out.append(command.substr(copied, w.begin - copied));
        out += kRedacted;
        copied = w.end;
      }
    }
    out.append(command.substr(copied));
  }

  out += ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += secrets.active() && secrets.Next(args[i]) ? kRedacted : args[i];
  }

  const std::string_view text = std::string_view(out).substr(start);
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.size() != text.size()) {
    const size_t begin = static_cast<size_t>(trimmed.data() - out.data());
    out.erase(begin + trimmed.size());
    out.erase(start, begin - start);
  }
}

}  // namespace bm::digest
