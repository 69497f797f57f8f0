// Redis command digests.
//
// Digest() reduces one Redis command to its verb and a normalised text that
// is the same for every execution of the same query: the command name, its
// subcommand and the arguments that give the query its shape (key names,
// option keywords), with values and the variable parts of key names replaced
// by "?". Which arguments are kept is decided per command by a built-in table
// (command_table.h: the current or the classic one, chosen process-wide); how a kept argument is normalised
// is decided by the process-wide digest flags, which the digest level can coarsen at run time.
//
// Digest() is called on every capture thread for every parsed command: it
// reads the flags and the table choice once per call, only reads the tables, and allocates nothing
// but the digest text it returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/command_table.h"

namespace bm::digest {

// Digest flags: the active digest mode as bits. Bit 4 is tested first, then
// bit 1; a word without either uses the structure-preserving walk.
inline constexpr uint32_t kAggressive = 1;     // keep a kept argument's head up to its first digit or symbol
inline constexpr uint32_t kHexTerminator = 2;  // walk words and separators, replace numeric and hex parts
inline constexpr uint32_t kCommandOnly = 4;    // keep no argument: "set ?"

// The choices of the option "digest-mode" and its help text.
inline constexpr std::array<std::string_view, 4> kDigestModeChoices = {"default", "aggressive",
                                                                       "hexterminator", "cmdonly"};
inline constexpr std::string_view kDigestModeDefault = "default";
inline constexpr std::string_view kDigestModeHelp =
    "Digest mode: aggressive (default): strips after first non alpha; hexterminator: tries to preserve "
    "structure stripping hex suffixes/parts; cmdonly: preserves only the command";

// The flags value of a "digest-mode" choice; nullopt for an unknown choice.
std::optional<uint32_t> FlagsForMode(std::string_view choice);

// The process-wide digest flags word. It starts as kAggressive; start-up sets
// it from "digest-mode" once the options are read, and later only the digest
// level changes it.
std::atomic<uint32_t>& FlagsWord();
inline uint32_t Flags() { return FlagsWord().load(std::memory_order_relaxed); }
inline void SetFlags(uint32_t flags) { FlagsWord().store(flags, std::memory_order_relaxed); }

// Collapsible prefixes, used only by the structure-preserving walk: for the
// separator byte that precedes a word (0 at the start of an argument), the
// prefixes that collapse the rest of the argument into "?".
class PrefixTable {
 public:
  PrefixTable() = default;  // empty: no lookup succeeds

  // Builds the table from the configured list (option "digest-pfx-collapse").
  // Every non-empty entry is lower-cased; if its first byte is not a-z, the
  // rest of the entry is filed under that byte, else the whole entry under 0.
  // Entries keep their configured order within each key.
  explicit PrefixTable(std::span<const std::string> configured);

  const std::vector<std::string>& Under(uint8_t key) const { return by_key_[key]; }
  bool empty() const { return empty_; }

 private:
  std::array<std::vector<std::string>, 256> by_key_;
  bool empty_ = true;
};

// Builds the process-wide prefix table from the configured list. Called once
// during start-up, after the options are read and the flags are set, and
// before any decoder runs.
void ProcessCollapsibleSubpartPrefixes(std::span<const std::string> configured);
const PrefixTable& CollapsiblePrefixes();

// The result of Digest(). An empty verb means the command is not a query (not
// in the command table, or no command word): the caller makes no event. The
// verb is the lower-case command name and refers to static storage.
//
// `unknown` is set when there is a command word but the table has no row for
// it (a command of a newer server or of a module, or a misspelt one): the
// verb and digest are then empty as for any non-query, and a caller counts
// such commands so that their absence from the events is visible. An unknown
// subcommand of a known command is not unknown: it digests as "<verb> unknown".
struct Digested {
  std::string_view verb;
  std::string digest;
  bool unknown = false;
};

// Digests one command: `command` is the command text as received (for an
// inline command the whole line) and `args` the arguments that followed it.
// Any bytes are accepted. Uses the process-wide flags, prefix table and
// command table.
Digested Digest(std::string_view command, std::span<const std::string_view> args);

// The same with explicit flags and prefix table, and the active command table.
Digested Digest(std::string_view command, std::span<const std::string_view> args, uint32_t flags,
                const PrefixTable& prefixes);

// The same with an explicit command table too.
Digested Digest(std::string_view command, std::span<const std::string_view> args, uint32_t flags,
                const PrefixTable& prefixes, CommandTable table);

// The shape of a command: bytes that hold everything its digest depends on
// under given flags and table (the flags, the table, the command text
// exactly, the argument count and, of each kept argument, the head that the
// aggressive digest keeps of it), so that two commands of the same shape have
// the same digest and callers may cache digests by shape.
struct Shape {
  static constexpr size_t kCapacity = 240;
  char bytes[kCapacity];
  size_t size = 0;
  std::string_view view() const { return std::string_view(bytes, size); }
};

// Writes the shape of a command with one command word, no subcommands and no
// secrets, under aggressive or command-only flags. False (with `shape`
// unspecified) for any other command, and for a shape longer than
// Shape::kCapacity: its digest must be computed.
bool ShapeKey(std::string_view command, std::span<const std::string_view> args, uint32_t flags,
              CommandTable table, Shape& shape);

// The digest level: 0 selects kAggressive, 1 kCommandOnly. Raised by the
// digest tracking task when too many distinct digests appear; it never goes
// down in this agent.
class Level {
 public:
  explicit Level(std::atomic<uint32_t>& flags) : flags_(flags) {}

  // Raises the level by one and sets the flags to the new level's mode.
  // Returns false, changing nothing, when the level is already at its top or
  // the active flags already select command-only digests.
  bool Increase();

  // Level 0, flags kAggressive.
  void Reset();

  int value() const;

 private:
  mutable std::shared_mutex mu_;
  std::atomic<uint32_t>& flags_;
  int level_ = 0;
};

// The process-wide level for Redis, bound to FlagsWord().
Level& RedisLevel();

}  // namespace bm::digest
