// The built-in tables of Redis commands that the digest knows: for each
// command its argument counts, the argument positions kept in the digest and
// its subcommands.
//
// Two tables exist. The current table (the default) holds every command of
// Redis 7.2. The classic table holds the 154 commands of the first table, for
// callers that need exactly its set. The current table agrees with the classic
// one wherever the classic one gives a valid digest: a command the classic
// table knows, with an argument count it accepts and a subcommand it
// recognises (or none), digests to the same text under both tables in every
// digest mode. Only commands, subcommands and argument counts the classic table
// lacks or refuses digest differently.
//
// One table is active for the whole process; the digest reads the choice once
// per command. Rows and tables are static and never change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bm::digest {

inline constexpr uint32_t kUnboundedArgs = 4294967295u;

struct CommandRow {
  std::string_view name;  // lower case
  uint32_t min_args = 0;  // after the command, and after the subcommand if one was recognised
  uint32_t max_args = 0;  // kUnboundedArgs: no limit
  // Kept argument positions (0-based): every argument when keep_all, else
  // keep[0 .. keep_count), ascending; none when keep_count is 0.
  bool keep_all = false;
  uint8_t keep_count = 0;
  int8_t keep[8] = {};
  // Accepted lower-case subcommands; the command takes none when empty and
  // has_subcommands is false. An empty name in the list means that a missing
  // or unlisted subcommand is also accepted.
  bool has_subcommands = false;
  std::span<const std::string_view> subcommands;

  bool keeps_none() const { return !keep_all && keep_count == 0; }
  bool AcceptsSubcommand(std::string_view lower) const;
};

// Which table the digest consults.
enum class CommandTable : uint8_t {
  kCurrent,  // every command of Redis 7.2; the default
  kClassic,  // the first table's 154 commands
};

// The choice texts of a command table, in the order of the enum, and the
// default; a configuration option can offer them as they are.
inline constexpr std::array<std::string_view, 2> kCommandTableChoices = {"current", "classic"};
inline constexpr std::string_view kCommandTableDefault = "current";
inline constexpr std::string_view kCommandTableHelp =
    "Command table: current (default): every command of Redis 7.2; classic: the older 154-command table";

// The table of a choice text ("current" or "classic", exactly); nullopt for
// any other text.
std::optional<CommandTable> ParseCommandTable(std::string_view choice);
// The choice text of a table.
std::string_view CommandTableName(CommandTable table);

// The process-wide table. It starts as kCurrent; start-up may set it once the
// options are read, before any decoder runs. Reads and writes are atomic.
void SetCommandTable(CommandTable table);
CommandTable ActiveCommandTable();

// The row of a command in the active table, or in `table`; `name` is matched
// with ASCII letters in any case. nullptr when the command is not in the
// table. The lookup neither allocates nor locks.
const CommandRow* FindCommand(std::string_view name);
const CommandRow* FindCommand(std::string_view name, CommandTable table);

// Every row of the active table, or of `table`, in table order.
std::span<const CommandRow> CommandRows();
std::span<const CommandRow> CommandRows(CommandTable table);

}  // namespace bm::digest
