// The built-in table of Redis commands that the digest knows: for each
// command its argument counts, the argument positions kept in the digest and
// its subcommands.
#pragma once

#include <cstddef>
#include <cstdint>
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
  int8_t keep[4] = {};
  // Accepted lower-case subcommands; the command takes none when empty and
  // has_subcommands is false. An empty name in the list means that a missing
  // or unlisted subcommand is also accepted.
  bool has_subcommands = false;
  std::span<const std::string_view> subcommands;

  bool keeps_none() const { return !keep_all && keep_count == 0; }
  bool AcceptsSubcommand(std::string_view lower) const;
};

// The row of a command; `name` is matched with ASCII letters in any case.
// nullptr when the command is not in the table.
const CommandRow* FindCommand(std::string_view name);

// Every row, in table order.
std::span<const CommandRow> CommandRows();

}  // namespace bm::digest
