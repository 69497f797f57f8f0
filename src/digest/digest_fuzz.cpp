// Fuzz target for the digest, the query id and the command text. The first
// byte chooses the digest flags (bits 0-2), the separator of the rest (bit 3:
// NUL, else newline) and whether the first argument, split at commas,
// configures the collapsible prefixes (bit 4). The rest is split at the
// separator into the command text and its arguments. Both command tables
// digest every input, and the current one must keep each valid classic digest;
// commands of one shape (ShapeKey) must digest alike.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "digest/command_table.h"
#include "digest/command_text.h"
#include "digest/digest.h"
#include "digest/query_id.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bm::digest;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string_view> words = Split(rest, (mode & 8) != 0 ? '\0' : '\n');
  const std::string_view command = words[0];
  const std::span<const std::string_view> args = std::span(words).subspan(1);

  PrefixTable prefixes;
  if ((mode & 16) != 0 && !args.empty()) {
    std::vector<std::string> configured;
    for (std::string_view p : Split(args[0], ',')) configured.emplace_back(p);
    prefixes = PrefixTable(configured);
  }

  const Digested current = Digest(command, args, mode & 7, prefixes, CommandTable::kCurrent);
  const Digested classic = Digest(command, args, mode & 7, prefixes, CommandTable::kClassic);
  for (CommandTable table : {CommandTable::kCurrent, CommandTable::kClassic}) {
    const Digested& d = table == CommandTable::kCurrent ? current : classic;
    if (d.verb.empty()) {
      Check(d.digest.empty());
    } else {
      Check(!d.unknown);
      Check(FindCommand(d.verb, table) != nullptr);
      Check(d.digest.starts_with(d.verb));
      Check(QueryId(d.digest) == QueryId(d.digest));
      char hex[16];
      Check(std::string_view(hex, WriteQueryIdHex(QueryId(d.digest), hex) - hex) ==
            QueryIdHex(QueryId(d.digest)));
    }
  }
  // A command the classic table knows is known to the current one, and only
  // a refused argument count or an unlisted subcommand may digest differently.
  if (!classic.verb.empty()) {
    Check(current.verb == classic.verb);
    if (current.digest != classic.digest) {
      Check(classic.digest.ends_with(" invalidargcount") ||
            classic.digest == std::string(classic.verb) + " unknown");
    }
  }

  // A command's shape decides its digest: the same command with every byte
  // after each argument's leading letters and first other byte (a digit
  // there stays a digit) replaced has the same shape and digest.
  for (CommandTable table : {CommandTable::kCurrent, CommandTable::kClassic}) {
    Shape shape;
    if (!ShapeKey(command, args, mode & 7, table, shape)) continue;
    std::vector<std::string> changed(args.begin(), args.end());
    for (std::string& a : changed) {
      size_t i = 0;
      while (i < a.size() && ((a[i] | 0x20) >= 'a' && (a[i] | 0x20) <= 'z')) ++i;
      for (size_t j = i + 1; j < a.size(); ++j) a[j] = '9';
      if (i < a.size() && a[i] >= '0' && a[i] <= '9') a[i] = '9';
    }
    const std::vector<std::string_view> views(changed.begin(), changed.end());
    Shape other;
    Check(ShapeKey(command, views, mode & 7, table, other));
    Check(shape.view() == other.view());
    const Digested d = Digest(command, args, mode & 7, prefixes, table);
    Check(!d.verb.empty());
    Check(Digest(command, views, mode & 7, prefixes, table).digest == d.digest);
  }

  const std::string text = CommandText(command, args);
  // A blank before the command text changes nothing; it also takes a plain
  // command word through the general inline splitting.
  Check(CommandText(" " + std::string(command), args) == text);
  size_t bound = command.size() + 1;
  for (std::string_view a : args) bound += a.size() + 1;
  bound += kRedacted.size() * (command.size() + args.size());
  Check(text.size() <= bound);
  return 0;
}
