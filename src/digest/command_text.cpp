#include "digest/command_text.h"

#include "digest/secrets.h"

namespace bm::digest {

std::string CommandText(std::string_view command, std::span<const std::string_view> args) {
  size_t size = command.size() + 1;
  for (std::string_view a : args) size += a.size() + 1;

  std::string out;
  out.reserve(size);
  SecretScanner secrets(InlineWords::Count(command) + args.size());

  // The command text, with its secret words replaced and every other byte
  // kept as it came.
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

  out += ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += secrets.active() && secrets.Next(args[i]) ? kRedacted : args[i];
  }

  const std::string_view trimmed = TrimSpace(out);
  if (trimmed.size() != out.size()) {
    const size_t begin = static_cast<size_t>(trimmed.data() - out.data());
    out.erase(begin + trimmed.size());
    out.erase(0, begin);
  }
  return out;
}

}  // namespace bm::digest
