#include "digest/digest.h"

#include <locale.h>  // newlocale
#include <wctype.h>  // towlower_l

#include <cstring>
#include <mutex>

#include "digest/secrets.h"

namespace bm::digest {
namespace {

constinit std::atomic<uint32_t> g_flags{kAggressive};
constinit std::atomic<const PrefixTable*> g_prefixes{nullptr};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) {
  return static_cast<unsigned char>((static_cast<unsigned char>(c) | 0x20) - 'a') < 26;
}
bool IsWordChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z'); }
bool IsHexChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

void AppendLower(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.append(s);
  for (char* d = out.data() + at; d != out.data() + out.size(); ++d) *d = LowerAscii(*d);
}

// The words of a command: the command text split at single spaces, each
// piece trimmed and empty pieces dropped, then the arguments unchanged.
class Words {
 public:
  Words(std::string_view command, std::span<const std::string_view> args) : rest_(command), args_(args) {
    if (command.find(' ') == std::string_view::npos) {
      // One piece (a command word as clients send it in an array).
      pieces_ = TrimSpace(command).empty() ? 0 : 1;
      return;
    }
    std::string_view text = command;
    while (!text.empty()) {
      if (!TrimSpace(Piece(text)).empty()) ++pieces_;
    }
  }

  size_t size() const { return pieces_ + args_.size(); }
  bool command_has_words() const { return pieces_ > 0; }

  bool Next(std::string_view& word) {
    while (!rest_.empty()) {
      word = TrimSpace(Piece(rest_));
      if (!word.empty()) return true;
    }
    if (next_arg_ == args_.size()) return false;
    word = args_[next_arg_++];
    return true;
  }

 private:
  // Takes the text up to the next space off `text`, and the space with it.
  static std::string_view Piece(std::string_view& text) {
    const size_t sp = text.find(' ');
    std::string_view piece = text.substr(0, sp);
    text.remove_prefix(sp == std::string_view::npos ? text.size() : sp + 1);
    return piece;
  }

  std::string_view rest_;
  std::span<const std::string_view> args_;
  size_t pieces_ = 0;
  size_t next_arg_ = 0;
};

// The length of the head that AppendAggressive keeps of an argument: up to
// its first non-letter, which is kept too unless it is a digit.
size_t AggressiveHead(std::string_view a) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (!IsLetter(a[i])) return IsDigit(a[i]) ? i : i + 1;
  }
  return a.size();
}

// Keeps the argument's head up to its first digit (excluded) or up to and
// including its first other non-letter, whichever comes first, then "?" when
// anything was cut: user:1000 -> user:?, abc123 -> abc?, 123 -> ?.
void AppendAggressive(std::string& out, std::string_view a) {
  const size_t g = AggressiveHead(a);
  if (g > 0) AppendLower(out, TrimSpace(a.substr(0, g)));
  if (g < a.size()) out += '?';
}

// Walks the argument's words (runs of 0-9 and a-z) and separators, keeping
// the separators and the letter parts of words and replacing numeric and
// hexadecimal parts by "?": user:1000 -> user:?, zzab12 -> zz?, a-b-c -> a-?-?.
void AppendStructure(std::string& out, std::string_view arg, const PrefixTable& prefixes) {
  const std::string_view t = TrimSpace(arg);  // lower-cased byte by byte below
  const size_t n = t.size();
  unsigned char prev = 0;
  bool first = true;
  size_t i = 0;
  while (i < n) {
    // Measure the word at i: v is the offset of its first digit, w where its
    // trailing run of hexadecimal characters begins (-1 for none).
    ptrdiff_t v = -1;
    ptrdiff_t w = -1;
    size_t j = i;
    for (; j < n; ++j) {
      const char c = LowerAscii(t[j]);
      if (!IsWordChar(c)) break;
      const ptrdiff_t off = static_cast<ptrdiff_t>(j - i);
      if (v < 0 && IsDigit(c)) v = off;
      if (!IsHexChar(c)) {
        w = -1;
      } else if (w < 0) {
        w = off;
      }
    }
    if (j == i) {  // a separator
      out += t[i];
      prev = static_cast<unsigned char>(t[i]);
      first = false;
      ++i;
      continue;
    }

    const size_t len = j - i;
    if (!prefixes.empty()) {
      for (const std::string& p : prefixes.Under(prev)) {
        if (len < p.size()) continue;
        bool match = true;
        for (size_t k = 0; k < p.size() && match; ++k) match = LowerAscii(t[i + k]) == p[k];
        if (!match) continue;
        out += p;
        if (len > p.size() || j < n) out += '?';
        return;
      }
    }

    const std::string_view word = t.substr(i, len);
    if (w == 0) {
      if (!first) {
        out += '?';
      } else if (v >= 0) {
        AppendLower(out, word.substr(0, static_cast<size_t>(v)));
        out += '?';
      } else {
        AppendLower(out, word);
      }
    } else if (v < 0) {
      AppendLower(out, word);
    } else if (w > 0 && w < v) {
      AppendLower(out, word.substr(0, static_cast<size_t>(w)));
      out += '?';
    } else {
      AppendLower(out, word.substr(0, static_cast<size_t>(v)));
      out += '?';
    }
    i = j;
    first = false;
  }
}

// What is known of a command word: its row, and whether later words of the
// command may be secrets.
struct Found {
  const CommandRow* row = nullptr;
  bool secretive = false;
};

// FindCommand for the command words seen last on this thread: a small
// direct-mapped table keyed by the exact bytes of the word (short words
// only) and the table, so that the same few words, in the same letter case,
// are not hashed and compared again.
Found FindCommandCached(std::string_view word, CommandTable table) {
  constexpr size_t kLongest = 16;
  constexpr size_t kSlots = 32;
  const auto lookUp = [&] {
    SecretScanner secrets(2);
    secrets.Next(word);
    return Found{FindCommand(word, table), secrets.active()};
  };
  if (word.empty() || word.size() > kLongest) return lookUp();
  struct Slot {
    char name[kLongest];
    uint8_t len = 0;  // 0: empty
    CommandTable table = CommandTable::kCurrent;
    Found found;
  };
  thread_local std::array<Slot, kSlots> slots;
  const auto first = static_cast<unsigned char>(word.front());
  const auto last = static_cast<unsigned char>(word.back());
  Slot& slot = slots[(first * 7u + last * 3u + word.size()) % kSlots];
  if (slot.len == word.size() && slot.table == table) {
    size_t i = 0;
    while (i < word.size() && slot.name[i] == word[i]) ++i;
    if (i == word.size()) return slot.found;
  }
  slot.found = lookUp();
  std::memcpy(slot.name, word.data(), word.size());
  slot.len = static_cast<uint8_t>(word.size());
  slot.table = table;
  return slot.found;
}

// Digests are built in a per-thread buffer and copied out, so that a call
// allocates only the text it returns.
std::string& Scratch() {
  thread_local std::string scratch;
  return scratch;
}
constexpr size_t kScratchKeep = 1 << 20;

// Lower-cases text by the Unicode simple case mappings (UTF-8 in and out);
// bytes that are not valid UTF-8 stay as they are.
std::string LowerUnicode(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += LowerAscii(static_cast<char>(b0));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out += s[i];
      ++i;
      continue;
    }
    char32_t lower = cp;
    if (utf8 != static_cast<locale_t>(nullptr))
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::optional<uint32_t> FlagsForMode(std::string_view choice) {
  if (choice == "default" || choice == "aggressive") return kAggressive;
  if (choice == "hexterminator") return kHexTerminator;
  if (choice == "cmdonly") return kCommandOnly;
  return std::nullopt;
}

std::atomic<uint32_t>& FlagsWord() { return g_flags; }

PrefixTable::PrefixTable(std::span<const std::string> configured) {
  for (const std::string& entry : configured) {
    if (entry.empty()) continue;
    std::string lower = LowerUnicode(entry);
    const auto key = static_cast<unsigned char>(lower[0]);
    if (key >= 'a' && key <= 'z') {
      by_key_[0].push_back(std::move(lower));
    } else {
      by_key_[key].push_back(lower.substr(1));
    }
    empty_ = false;
  }
}

void ProcessCollapsibleSubpartPrefixes(std::span<const std::string> configured) {
  // A table once published stays alive: a decoder may still be reading it.
  static std::mutex* mu = new std::mutex();
  static std::vector<const PrefixTable*>* published = new std::vector<const PrefixTable*>();
  const auto* table = new PrefixTable(configured);
  std::lock_guard<std::mutex> lock(*mu);
  published->push_back(table);
  g_prefixes.store(table, std::memory_order_release);
}

const PrefixTable& CollapsiblePrefixes() {
  static const PrefixTable kEmpty;
  const PrefixTable* t = g_prefixes.load(std::memory_order_acquire);
  return t != nullptr ? *t : kEmpty;
}

Digested Digest(std::string_view command, std::span<const std::string_view> args) {
  return Digest(command, args, Flags(), CollapsiblePrefixes(), ActiveCommandTable());
}

Digested Digest(std::string_view command, std::span<const std::string_view> args, uint32_t flags,
                const PrefixTable& prefixes) {
  return Digest(command, args, flags, prefixes, ActiveCommandTable());
}

Digested Digest(std::string_view command, std::span<const std::string_view> args, uint32_t flags,
                const PrefixTable& prefixes, CommandTable table) {
  Words words(command, args);
  const size_t n = words.size();
  std::string_view word;
  if (!words.Next(word)) return {};
  // Only the command text is lower-cased: a command word taken from the
  // arguments must already be in lower case.
  const CommandRow* row = FindCommandCached(word, table).row;
  if (row == nullptr || (!words.command_has_words() && row->name != word)) {
    Digested unknown;
    unknown.unknown = true;
    return unknown;
  }
  const std::string_view verb = row->name;

  // A MIGRATE that carries a password keeps it in the text of the digest
  // otherwise: the scanner marks it so that a placeholder stands in for it.
  SecretScanner secrets(n);
  secrets.Next(word);

  std::string_view subcommand;
  bool has_subcommand = false;
  size_t count = n - 1;
  std::string_view held;  // word 1, when it is an ordinary argument after all
  bool holding = false;
  if (row->has_subcommands) {
    if (n == 1) return {verb, std::string(verb)};
    words.Next(word);
    const std::string_view s = TrimSpace(word);
    bool found = false;
    for (std::string_view sub : row->subcommands) {
      if (EqualsFold(s, sub)) {
        subcommand = sub;
        found = true;
        break;
      }
    }
    if (found) {
      has_subcommand = true;
      count = n - 2;
      secrets.Next(word);
    } else if (!row->AcceptsSubcommand("")) {
      std::string d(verb);
      d += " unknown";
      return {verb, std::move(d)};
    } else {
      held = word;
      holding = true;
    }
  }

  std::string& out = Scratch();
  out.assign(verb);
  if (has_subcommand) {
    out += ' ';
    out += subcommand;
  }
  auto finish = [&]() -> Digested {
    Digested d{verb, std::string(out)};
    if (out.capacity() > kScratchKeep) std::string().swap(out);
    return d;
  };

  if (count < row->min_args || count > row->max_args) {
    out += " invalidargcount";
    return finish();
  }
  if (row->keeps_none() || (flags & kCommandOnly) != 0) {
    if (count > 0) out += " ?";
    return finish();
  }

  size_t p = 0;
  size_t k = 0;
  bool placeholder = false;
  while (holding || words.Next(word)) {
    if (holding) {
      word = held;
      holding = false;
    }
    const bool secret = secrets.active() && secrets.Next(word);
    bool retained = row->keep_all;
    if (!retained) {
      const bool listed = k < row->keep_count;
      if (!listed && placeholder) break;
      if (!listed || static_cast<size_t>(row->keep[k]) != p) {
        out += " ?";
        placeholder = true;
        ++p;
        continue;
      }
      retained = true;
      ++k;
    }
    if (secret) {
      out += " ?";
      placeholder = true;
    } else if (word.empty()) {
      out += " \"\"";
      placeholder = false;
    } else {
      out += ' ';
      if ((flags & kAggressive) != 0) {
        AppendAggressive(out, word);
      } else {
        AppendStructure(out, word, prefixes);
      }
      placeholder = false;
    }
    ++p;
  }

  while (out.size() >= 4 && std::string_view(out).ends_with(" ? ?")) out.resize(out.size() - 2);
  return finish();
}

namespace {
// Copies the bytes to dst and returns their end. The few bytes of a command
// word or an argument's head are copied with fixed-size moves that may
// overlap, rather than with a call to memcpy.
[[gnu::always_inline]] inline char* CopySmall(char* dst, std::string_view s) {
  const size_t n = s.size();
  const char* src = s.data();
  if (n >= 8 && n <= 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0 && n < 4) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  } else if (n > 16) {
    std::memcpy(dst, src, n);
  }
  return dst + n;
}
}  // namespace

bool ShapeKey(std::string_view command, std::span<const std::string_view> args, uint32_t flags,
              CommandTable table, Shape& shape) {
  const bool commandOnly = (flags & kCommandOnly) != 0;
  if (!commandOnly && (flags & kAggressive) == 0) return false;  // the structure walk reads whole arguments
  // The command text of the last call on this thread that was one bare
  // command word (no space around or in it), with its lookup: the commands
  // of a connection, and of a thread, mostly repeat the word before.
  struct LastWord {
    char name[16];
    uint8_t len = 0;  // 0: none
    CommandTable table = CommandTable::kCurrent;
    Found found;
  };
  thread_local LastWord last;
  Found found;
  bool same = command.size() == last.len && table == last.table;
  for (size_t i = 0; same && i < command.size(); ++i) same = command[i] == last.name[i];
  if (same) {
    found = last.found;
  } else {
    // One command word: the command text has no space and is not blank.
    // (Words are short: a loop beats a call to memchr.)
    if (command.size() > 64) return false;
    for (const char c : command) {
      if (c == ' ') return false;
    }
    const std::string_view word = TrimSpace(command);
    if (word.empty()) return false;
    found = FindCommandCached(word, table);
    if (word.size() == command.size() && command.size() <= sizeof last.name) {
      std::memcpy(last.name, command.data(), command.size());
      last.len = static_cast<uint8_t>(command.size());
      last.table = table;
      last.found = found;
    }
  }
  const CommandRow* row = found.row;
  if (row == nullptr || row->has_subcommands || found.secretive) return false;

  char* const begin = shape.bytes;
  char* const end = begin + Shape::kCapacity;
  char* p = begin;
  const auto count = static_cast<uint32_t>(args.size());
  *p++ = static_cast<char>(flags);
  *p++ = static_cast<char>(table);
  std::memcpy(p, &count, sizeof count);
  p += sizeof count;
  *p++ = static_cast<char>(command.size());
  p = CopySmall(p, command);
  shape.size = static_cast<size_t>(p - begin);
  if (args.size() < row->min_args || args.size() > row->max_args || row->keeps_none() || commandOnly) {
    return true;  // the digest depends on the count alone
  }
  // The kept arguments, as the digest's walk retains them: every one, or
  // those at the listed positions. Each adds a mark (empty, cut or whole),
  // its head's length and the head.
  const auto addKept = [&](std::string_view a) {
    if (a.empty()) {
      if (p == end) return false;
      *p++ = '\0';
      return true;
    }
    const size_t g = AggressiveHead(a);
    if (g + 2 > static_cast<size_t>(end - p)) return false;
    *p++ = g < a.size() ? '\1' : '\2';
    *p++ = static_cast<char>(g);
    p = CopySmall(p, a.substr(0, g));
    return true;
  };
  if (row->keep_all) {
    for (std::string_view a : args) {
      if (!addKept(a)) return false;
    }
  } else {
    for (uint8_t k = 0; k < row->keep_count; ++k) {
      if (row->keep[k] < 0 || static_cast<size_t>(row->keep[k]) >= args.size()) continue;
      if (!addKept(args[static_cast<size_t>(row->keep[k])])) return false;
    }
  }
  shape.size = static_cast<size_t>(p - begin);
  return true;
}

bool Level::Increase() {
  std::unique_lock lock(mu_);
  if (level_ >= 1) return false;
  if ((flags_.load() & kCommandOnly) != 0) return false;  // nothing would change
  ++level_;
  flags_.exchange(kCommandOnly);
  return true;
}

void Level::Reset() {
  std::unique_lock lock(mu_);
  level_ = 0;
  flags_.exchange(kAggressive);
}

int Level::value() const {
  std::shared_lock lock(mu_);
  return level_;
}

Level& RedisLevel() {
  static Level* level = new Level(g_flags);
  return *level;
}

}  // namespace bm::digest
