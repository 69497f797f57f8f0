/*
 * Checks the built-in command tables in three ways: lookups and row contents against values
 * written out here, the process-wide choice of table, and agreement between the digests of the two
 * tables. The row checks pass the table to each call, so they do not depend on which table is
 * active. The selection test does change the active table and has to put the earlier one back. The
 * last test takes its inputs from the classic rows themselves and digests each form under both
 * tables with explicit flags and prefixes, so no process-wide setting affects it.
 */
#include "digest/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/query_id.h"

namespace bm::digest {
namespace {

// Turns the kept positions into text, so that one string comparison covers keep_all, keep_count
// and the used part of keep. For example, keep {0, 2, 4} with keep_count 3 gives "0,2,4". Entries
// past keep_count are not read.
std::string KeepText(const CommandRow& r) {
  if (r.keep_all) return "all";
  if (r.keep_count == 0) return "none";
  std::string keep;
  for (uint8_t i = 0; i < r.keep_count; ++i) keep += (i ? "," : "") + std::to_string(r.keep[i]);
  return keep;
}

// Changes ASCII a-z only, whatever the locale; digits, '_' and '-' pass through, so the result
// differs from a table name in letter case alone.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

TEST(CommandTable, Rows) {
  for (CommandTable table : {CommandTable::kCurrent, CommandTable::kClassic}) {
    for (const CommandRow& r : CommandRows(table)) {
      // Compares addresses, not contents: the lookup must return the very row that the span holds.
      // Two rows with one name would fail here, since a lookup can return only one of them.
      EXPECT_EQ(FindCommand(r.name, table), &r);
      EXPECT_EQ(FindCommand(Upper(r.name), table), &r);
    }
  }
  // A row added to or removed from either table changes these counts, and the same two numbers in
  // the Selection test.
  EXPECT_EQ(CommandRows(CommandTable::kClassic).size(), 154u);
  EXPECT_EQ(CommandRows(CommandTable::kCurrent).size(), 241u);

  struct Spot {
    std::string_view name;
    uint32_t min, max;
    std::string keep;  // "all", "none" or the positions
  };
  // The counts exclude the command itself: SET takes from 2 to 5 arguments here, and positions 0,
  // 2 and 4 of them are kept.
  const std::vector<Spot> classic = {
      {"multi", 0, 0, "none"},
      {"sync", 0, kUnboundedArgs, "none"},
      {"auth", 1, 1, "none"},
      {"eval", 2, kUnboundedArgs, "none"},
      {"shutdown", 0, 1, "all"},
      {"get", 1, 1, "all"},
      {"slaveof", 2, 2, "all"},
      {"bitpos", 2, 4, "all"},
      {"migrate", 5, 7, "all"},
      {"bitcount", 1, 3, "0"},
      {"zscore", 2, 2, "0"},
      {"evalsha", 2, kUnboundedArgs, "0"},
      {"setex", 3, 3, "0"},
      {"smove", 3, 3, "0,1"},
      {"unsubscribe", 0, kUnboundedArgs, "0,1,2"},
      {"watch", 1, kUnboundedArgs, "0,1,2"},
      {"pfmerge", 2, kUnboundedArgs, "0,1,2"},
      {"linsert", 4, 4, "0,1,2"},
      {"sunionstore", 2, kUnboundedArgs, "0,1,2,3"},
      {"bitop", 3, kUnboundedArgs, "0,1,2,3"},
      {"hmset", 3, kUnboundedArgs, "0,1,3,5"},
      {"zunionstore", 3, kUnboundedArgs, "0,2,3"},
      {"set", 2, 5, "0,2,4"},
      {"zscan", 2, 6, "0,2,4"},
      {"msetnx", 2, kUnboundedArgs, "0,2,4"},
      {"zrevrange", 3, 4, "0,3"},
      {"zrevrangebylex", 3, 6, "0,3"},
      {"zrevrangebyscore", 3, 7, "0,3,4"},
      {"scan", 1, 5, "1,3"},
      {"script", 0, kUnboundedArgs, "0"},
      {"debug", 0, 1, "all"},
      {"object", 1, 1, "all"},
      {"cluster", 0, 0, "none"},
      {"pubsub", 0, kUnboundedArgs, "none"},
  };
  // Counts of Redis 7.2 that the classic table lacks.
  const std::vector<Spot> current = {
      {"auth", 1, 2, "none"},
      {"set", 2, 6, "0,2,4"},
      {"zrank", 2, 3, "0,2"},
      {"xadd", 4, kUnboundedArgs, "0,1,2,4"},
      {"xreadgroup", 6, kUnboundedArgs, "0,1,2,3,4,5,6,7"},
      {"hello", 0, 6, "all"},
      {"waitaof", 3, 3, "none"},
      {"georadiusbymember_ro", 4, 11, "0,3,4,5"},
  };
  // The first element spells out its pair type; the braces of the second are converted to that
  // type.
  for (const auto& [table, spots] :
       {std::pair{CommandTable::kClassic, classic}, {CommandTable::kCurrent, current}}) {
    for (const Spot& s : spots) {
      const CommandRow* r = FindCommand(s.name, table);
      // An assertion, because the next lines dereference the row; a missing command ends the whole
      // test here.
      ASSERT_NE(r, nullptr) << s.name;
      EXPECT_EQ(r->min_args, s.min) << s.name;
      EXPECT_EQ(r->max_args, s.max) << s.name;
      EXPECT_EQ(KeepText(*r), s.keep) << s.name;
    }
  }

  const CommandRow* command = FindCommand("COMMAND", CommandTable::kClassic);
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->AcceptsSubcommand(""));
  EXPECT_TRUE(command->AcceptsSubcommand("getkeys"));
  const CommandRow* client = FindCommand("Client", CommandTable::kClassic);
  ASSERT_NE(client, nullptr);
  // The comparison is exact and in table order. The list has no empty name, which is why the
  // missing subcommand below is refused.
  EXPECT_EQ(std::vector<std::string_view>(client->subcommands.begin(), client->subcommands.end()),
            (std::vector<std::string_view>{"getname", "kill", "list", "pause", "setname"}));
  EXPECT_FALSE(client->AcceptsSubcommand(""));
  const CommandRow* current_client = FindCommand("client", CommandTable::kCurrent);
  ASSERT_NE(current_client, nullptr);
  EXPECT_TRUE(current_client->AcceptsSubcommand("no-touch"));
  EXPECT_TRUE(current_client->AcceptsSubcommand("setinfo"));
  EXPECT_TRUE(FindCommand("cluster", CommandTable::kCurrent)->AcceptsSubcommand("myshardid"));
  EXPECT_FALSE(FindCommand("get", CommandTable::kClassic)->has_subcommands);

  EXPECT_EQ(FindCommand("hello", CommandTable::kClassic), nullptr);
  EXPECT_EQ(FindCommand("acl", CommandTable::kClassic), nullptr);
  for (CommandTable table : {CommandTable::kCurrent, CommandTable::kClassic}) {
    // These two names run one letter past a real command name, so a lookup that compared only a
    // prefix would wrongly find them.
    EXPECT_EQ(FindCommand("zrevrangebyscorex", table), nullptr);
    EXPECT_EQ(FindCommand("georadiusbymember_rox", table), nullptr);
    EXPECT_EQ(FindCommand("", table), nullptr);
    // The explicit length 4 keeps the trailing NUL in the view. Built from the literal alone, the
    // view would stop at "get" and find a row.
    EXPECT_EQ(FindCommand(std::string_view("get\0", 4), table), nullptr);
    EXPECT_EQ(FindCommand("g\xc3\xa9t", table), nullptr);
  }
}

TEST(CommandTable, Selection) {
  EXPECT_EQ(ParseCommandTable("current"), CommandTable::kCurrent);
  EXPECT_EQ(ParseCommandTable("classic"), CommandTable::kClassic);
  // A choice text must match exactly: a capital letter or a trailing space is enough to refuse it.
  for (std::string_view bad : {"", "Classic", "current ", "new"})
    EXPECT_EQ(ParseCommandTable(bad), std::nullopt);
  for (std::string_view choice : kCommandTableChoices)
    EXPECT_EQ(CommandTableName(*ParseCommandTable(choice)), choice);
  // The default text and the starting value of the process-wide table are set in separate places;
  // this ties the text to kCurrent.
  EXPECT_EQ(ParseCommandTable(kCommandTableDefault), CommandTable::kCurrent);

  // The table is shared by the whole process, so the earlier choice is saved and restored at the
  // end. The checks in between are EXPECTs, which carry on after a failure and so still reach the
  // restore.
  const CommandTable saved = ActiveCommandTable();
  SetCommandTable(CommandTable::kClassic);
  EXPECT_EQ(ActiveCommandTable(), CommandTable::kClassic);
  EXPECT_EQ(FindCommand("xadd"), nullptr);
  EXPECT_EQ(CommandRows().size(), 154u);
  SetCommandTable(CommandTable::kCurrent);
  EXPECT_NE(FindCommand("xadd"), nullptr);
  EXPECT_EQ(CommandRows().size(), 241u);
  SetCommandTable(saved);
}

// Every command form that the classic table digests validly digests to the
// same verb, text and query id under the current table, in every mode:
// generated over every classic row, each of its subcommands, every argument
// count it accepts (up to nine past the least for unbounded rows) and
// arguments of several shapes at every position.
TEST(CommandTable, CurrentKeepsValidClassicDigests) {
  // "user:1000" shows why prefixes get a mode of their own: the structure walk gives "user:?"
  // without them, but "user?" once the prefix "user" matches at the start of the argument.
  constexpr std::string_view kPalette[] = {"user:1000", "EX",  "",   "Acct:AB12", "10",
                                           "ab12cd",    "x y", "NX", "a-b-c",     "WITHSCORES"};
  constexpr size_t kShapes = std::size(kPalette);
  constexpr uint32_t kExtra = 9;
  const PrefixTable none;
  const PrefixTable prefixes(std::vector<std::string>{"user", ":acct"});
  const struct {
    uint32_t flags;
    const PrefixTable* prefixes;
  } modes[] = {
      {kAggressive, &none}, {kHexTerminator, &none}, {kHexTerminator, &prefixes}, {kCommandOnly, &none}};

  size_t compared = 0;  // digests compared
  // An ASSERT in here leaves only this lambda: the remaining modes of the form are skipped, while
  // the loops below go on to the next form. A form that passes adds four to compared, one for each
  // mode.
  auto compare = [&](const std::string& command, const std::vector<std::string_view>& args) {
    for (const auto& m : modes) {
      const Digested classic = Digest(command, args, m.flags, *m.prefixes, CommandTable::kClassic);
      const Digested current = Digest(command, args, m.flags, *m.prefixes, CommandTable::kCurrent);
      std::string where = command;
      for (std::string_view a : args) where += " [" + std::string(a) + "]";
      where += " flags " + std::to_string(m.flags);
      ASSERT_FALSE(classic.verb.empty()) << where;
      // Guards the generator: if it produced a refused count, both tables could answer with the
      // same error text and the comparison would prove nothing.
      ASSERT_FALSE(classic.digest.ends_with(" invalidargcount")) << where << ": not a valid classic form";
      EXPECT_EQ(current.verb, classic.verb) << where;
      EXPECT_EQ(current.digest, classic.digest) << where;
      EXPECT_EQ(QueryId(current.digest), QueryId(classic.digest)) << where;
      ++compared;
    }
  };

  for (const CommandRow& row : CommandRows(CommandTable::kClassic)) {
    const size_t compared_before = compared;
    const std::string verb = Upper(row.name);
    // The words that precede the counted arguments: none, or a subcommand
    // (listed, or unlisted where the row accepts that as an argument).
    std::vector<std::optional<std::string>> heads;
    if (row.has_subcommands) {
      compare(verb, {});  // a command alone skips the count check
      for (std::string_view sub : row.subcommands) {
        // An empty name is a marker in the list, not a word to send; the unlisted head below
        // stands for it.
        if (!sub.empty()) heads.emplace_back(Upper(sub));
      }
      // This word must not be a subcommand of any row, and the test for head_args below recognises
      // the unlisted case by the same spelling.
      if (row.AcceptsSubcommand("")) heads.emplace_back("NOSUCH");
    } else {
      heads.emplace_back(std::nullopt);
    }
    for (const auto& head : heads) {
      // An unlisted subcommand is an argument itself.
      const uint32_t head_args = head && *head == "NOSUCH" ? 1 : 0;
      // An unbounded row with min_args 1 is tried with 1 to 10 arguments, a bounded one up to its
      // own maximum.
      const uint32_t last = row.max_args == kUnboundedArgs ? row.min_args + kExtra : row.max_args;
      // The count leaves out a listed subcommand, as the digest does, but includes an unlisted
      // one. With min_args 0 and an unlisted head the loop therefore starts at 1, because a count
      // of 0 could not hold the head.
      for (uint32_t count = std::max(row.min_args, head_args); count <= last; ++count) {
        for (size_t shape = 0; shape < kShapes; ++shape) {
          std::vector<std::string_view> args;
          if (head) args.push_back(*head);
          // The shape rotates the palette, so over the ten shapes each filled position sees each
          // entry once. Shape 8 with three arguments and no head gives "a-b-c", "WITHSCORES",
          // "user:1000".
          for (uint32_t i = head_args; i < count; ++i) args.push_back(kPalette[(i + shape) % kShapes]);
          compare(verb, args);
        }
      }
    }
    // Fails for a row that added no successful comparison, so an empty count range cannot pass
    // unnoticed.
    EXPECT_GT(compared, compared_before) << row.name;
  }
}

}  // namespace
}  // namespace bm::digest
