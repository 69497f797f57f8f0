/*
 * Checks command digests, shape keys, allocations and the digest level against fixed expectations.
 * The table-driven tests feed Case rows through DigestCase, which names flags, prefixes and
 * command table explicitly, so these results don't depend on process-wide state. Other tests
 * exercise that state: the flags word, the active command table, the prefix table and
 * RedisLevel(). Those tests put back what they changed, because a leftover setting would alter
 * later results in the same process. They use EXPECT rather than ASSERT, so a failed check still
 * reaches the restoring lines.
 */
#include "digest/digest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "digest/command_table.h"

// Defined beside the counting operator new (allocation_counter.cpp).
extern thread_local bool t_counting;
// Both variables are thread-local, so work on another thread can't disturb a measurement. A test
// zeroes this counter and reads it around the call it measures.
extern thread_local int t_allocations;

namespace bm::digest {
namespace {

// One row of a digest table: the flags and the command go in, the verb and the digest are expected
// back. An empty verb together with an empty digest means that the command yields no query.
struct Case {
  uint32_t flags;
  std::string command;
  std::vector<std::string> args;
  std::string verb;
  std::string digest;
};

// Runs one row. The local views die on return, but the result outlives them: the verb refers to
// static storage and the digest owns its text. Without a third argument the prefix table is empty,
// so rows under H show the plain walk with nothing collapsed.
Digested DigestCase(const Case& c, CommandTable table, const PrefixTable& prefixes = PrefixTable()) {
  std::vector<std::string_view> args(c.args.begin(), c.args.end());
  return Digest(c.command, args, c.flags, prefixes, table);
}

// Puts each word in brackets so that blanks and empty arguments stay visible in a failure message:
// GET with one empty argument under A prints as "flags 1: [GET] []".
std::string Describe(const Case& c) {
  std::string s = "flags " + std::to_string(c.flags) + ": [" + c.command + "]";
  for (const auto& a : c.args) s += " [" + a + "]";
  return s;
}

// One-letter names keep the rows below short. Each row carries its own mode, so one table can mix
// all three.
constexpr uint32_t A = kAggressive;
constexpr uint32_t H = kHexTerminator;
constexpr uint32_t C = kCommandOnly;

// The classic table's examples. The current table digests all of them alike
// but for PING with an argument (CommandTable.CurrentKeepsValidClassicDigests).
TEST(Digest, Examples) {
  // Two rules meet in a row: the table picks which arguments stay, the flags decide what is left
  // of them. In the first row user:1000 keeps its letters and the colon and becomes "user:?", the
  // value becomes "?", EX is lower-cased and 60 has no leading letter, so it becomes "?". In "del
  // k? k? k? ?" three keys are kept, and the fourth and fifth share the last "?".
  const std::vector<Case> cases = {
      {A, "SET", {"user:1000", "hello", "EX", "60"}, "set", "set user:? ? ex ?"},
      {C, "SET", {"user:1000", "hello", "EX", "60"}, "set", "set ?"},
      {A, "GET", {}, "get", "get invalidargcount"},
      {A, "PING", {"x"}, "ping", "ping invalidargcount"},
      {A, "PING", {}, "ping", "ping"},
      {C, "PING", {}, "ping", "ping"},
      {A, "AUTH", {"s3cret"}, "auth", "auth ?"},
      {A, "SELECT", {"1"}, "select", "select ?"},
      {A, "MSET", {"a", "1", "b", "2", "c", "3", "d", "4"}, "mset", "mset a ? b ? c ?"},
      {A, "DEL", {"k1", "k2", "k3", "k4", "k5"}, "del", "del k? k? k? ?"},
      {A, "HMSET", {"h", "f1", "x1", "f2", "x2", "f3", "x3", "f4", "x4"}, "hmset", "hmset h f? ? f? ? f? ?"},
      {A, "SCAN", {"0", "MATCH", "user:*", "COUNT", "100"}, "scan", "scan ? match ? count ?"},
      {A, "ZADD", {"s", "1", "a", "2", "b"}, "zadd", "zadd s ?"},
      {A,
       "ZRANGEBYSCORE",
       {"z", "0", "10", "WITHSCORES", "LIMIT", "0", "5"},
       "zrangebyscore",
       "zrangebyscore z ? ? withscores limit ?"},
      {A, "CONFIG", {"GET", "maxmemory"}, "config", "config get maxmemory"},
      {C, "CONFIG", {"GET", "maxmemory"}, "config", "config get ?"},
      {A, "CLIENT", {"LIST"}, "client", "client list"},
      {A, "CLIENT", {"FOO"}, "client", "client unknown"},
      {A, "CLIENT", {}, "client", "client"},
      {A, "COMMAND", {"DOCS", "x"}, "command", "command ?"},
      {A, "HGET", {"Acct:AB12", "Field"}, "hget", "hget acct:? field"},
      {A, "FOOBAR", {"x"}, "", ""},
      {A, "GET key", {}, "get", "get key"},
      {A, "GET", {""}, "get", "get \"\""},
      // Structure-preserving walk, one kept argument at a time.
      {H, "GET", {"user:1000"}, "get", "get user:?"},
      {H, "GET", {"acct:ab12cd"}, "get", "get acct:?"},
      {H, "GET", {"abc12"}, "get", "get abc?"},
      {H, "GET", {"user_profile_12ab"}, "get", "get user_profile_?"},
      {H, "GET", {"user42x"}, "get", "get user?"},
      {H, "GET", {"bad"}, "get", "get bad"},
      {H, "GET", {"x:bad"}, "get", "get x:?"},
      {H, "GET", {"zzab12"}, "get", "get zz?"},
      {H, "GET", {"deadbeef12"}, "get", "get deadbeef?"},
      {H, "GET", {"a-b-c"}, "get", "get a-?-?"},
  };
  // The verb is compared as well as the text, because FOOBAR must give both empty, while a refused
  // count, as in "get invalidargcount", still names its command.
  for (const Case& c : cases) {
    const Digested d = DigestCase(c, CommandTable::kClassic);
    EXPECT_EQ(d.verb, c.verb) << Describe(c);
    EXPECT_EQ(d.digest, c.digest) << Describe(c);
  }
}

// Words, subcommands, counts, the placeholder walk and the two normalisations
// beyond the examples above, with the classic table.
TEST(Digest, Walk) {
  // Some rows fix exact bytes that are easy to change by accident. COMMAND with an empty
  // subcommand digests as "command " with the blank at the end. The aggressive rule works on
  // bytes: it keeps k and the first byte of a two-byte character, then writes "?", so that digest
  // is not valid UTF-8. The structure walk keeps the whole character.
  const std::vector<Case> cases = {
      // Words of the command text: split at single spaces, trimmed, any case.
      {A, "  gEt   Key ", {}, "get", "get key"},
      {A, "CONFIG GET", {"maxmemory"}, "config", "config get maxmemory"},
      {A, "", {}, "", ""},
      {A, "   ", {}, "", ""},
      {A, "GET\tkey", {}, "", ""},
      // Arguments are not lower-cased before the lookup of the command.
      {A, "", {"get", "k"}, "get", "get k"},
      {A, "", {"GET", "k"}, "", ""},
      // Subcommands: trimmed and matched in any case; the empty name.
      {A, "client", {" List "}, "client", "client list"},
      {A, "CLUSTER", {"SLOTS"}, "cluster", "cluster slots"},
      {A, "CLUSTER", {"SLOTS", "x"}, "cluster", "cluster slots invalidargcount"},
      {A, "CLUSTER", {"INFO"}, "cluster", "cluster unknown"},
      {A, "COMMAND", {}, "command", "command"},
      {A, "COMMAND", {"COUNT"}, "command", "command count"},
      {A, "COMMAND", {""}, "command", "command "},
      {A, "DEBUG", {"OBJECT", "k1"}, "debug", "debug object k?"},
      {A, "DEBUG", {"SLEEP", "0"}, "debug", "debug unknown"},
      {A, "OBJECT", {"ENCODING", "Key"}, "object", "object encoding key"},
      {A, "OBJECT", {"ENCODING"}, "object", "object encoding invalidargcount"},
      {A, "PUBSUB", {"NUMSUB", "a", "b"}, "pubsub", "pubsub numsub ?"},
      {C, "CLIENT", {"LIST"}, "client", "client list"},
      {C, "CLIENT", {"KILL", "1.2.3.4:5"}, "client", "client kill ?"},
      // Argument counts.
      {A, "SET", {"k"}, "set", "set invalidargcount"},
      {A, "SET", {"k", "v", "EX", "1", "NX", "x"}, "set", "set invalidargcount"},
      {A, "LINSERT", {"l", "BEFORE", "p", "v"}, "linsert", "linsert l before p ?"},
      {A, "LINSERT", {"l", "BEFORE", "p"}, "linsert", "linsert invalidargcount"},
      {C, "GET", {}, "get", "get invalidargcount"},
      // Every argument kept.
      {A, "INFO", {}, "info", "info"},
      {A, "INFO", {"Memory"}, "info", "info memory"},
      {A,
       "MIGRATE",
       {"10.0.0.1", "6379", "k", "0", "5000", "COPY", "REPLACE"},
       "migrate",
       "migrate ? ? k ? ? copy replace"},
      // Trailing placeholders become one; inner ones stay.
      {A, "ZRANGEBYSCORE", {"z", "0", "10"}, "zrangebyscore", "zrangebyscore z ?"},
      {A, "SET", {"k", "v"}, "set", "set k ?"},
      {A, "SET", {"k", "v", "PX"}, "set", "set k ? px"},
      {A, "SCAN", {"0"}, "scan", "scan ?"},
      {A, "SET", {"", "v"}, "set", "set \"\" ?"},
      {A, "EVALSHA", {"e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "1", "k"}, "evalsha", "evalsha e? ?"},
      {A, "HSET", {"user:1", "Name", "x"}, "hset", "hset user:? name ?"},
      // Aggressive: white space and multi-byte characters.
      {A, "GET", {"hello world"}, "get", "get hello?"},
      {A, "GET", {" key"}, "get", "get ?"},
      {A, "GET", {"ABC"}, "get", "get abc"},
      {A, "GET", {"k\xc3\xa9y"}, "get", "get k\xc3?"},
      {A, "GET", {"a.b.c"}, "get", "get a.?"},
      {A, "GET", {"."}, "get", "get ."},
      // Structure-preserving: trimmed, lower-cased, separators kept.
      {H, "GET", {"  User:1000  "}, "get", "get user:?"},
      {H, "GET", {"123"}, "get", "get ?"},
      {H, "GET", {"ab1g2"}, "get", "get ab?"},
      {H, "GET", {"cafe"}, "get", "get cafe"},
      {H, "GET", {"Order/Cafe/42"}, "get", "get order/?/?"},
      {H, "GET", {"::"}, "get", "get ::"},
      {H, "GET", {"k\xc3\xa9y"}, "get", "get k\xc3\xa9y"},
      {H, "MSET", {"user:1", "1", "user:2", "2"}, "mset", "mset user:? ? user:? ?"},
  };
  for (const Case& c : cases) {
    const Digested d = DigestCase(c, CommandTable::kClassic);
    EXPECT_EQ(d.verb, c.verb) << Describe(c);
    EXPECT_EQ(d.digest, c.digest) << Describe(c);
  }
}

// Commands of Redis 5 to 7.2, which the current table adds, and argument
// forms that the classic table refused.
TEST(Digest, CurrentTable) {
  // Kept positions can hide an option word: in SET k v NX GET EX 10 the word GET stands where a
  // "?" is expected, so the digest is "set k ? nx ? ex ?". Lone symbols such as "*", "$" and ">"
  // survive where their position is kept, since nothing follows them. A subcommand is kept whole,
  // as in "client no-touch on", while the argument LIB-NAME is cut to "lib-?".
  const std::vector<Case> cases = {
      // Streams.
      {A,
       "XADD",
       {"events:stream", "*", "type", "click", "user", "42"},
       "xadd",
       "xadd events:? * type ? user ?"},
      {A, "XADD", {"s", "MAXLEN", "~", "1000", "*", "f", "v"}, "xadd", "xadd s maxlen ~ ? * ?"},
      {A, "XADD", {"s", "*"}, "xadd", "xadd invalidargcount"},
      {A,
       "XREAD",
       {"COUNT", "10", "BLOCK", "5000", "STREAMS", "orders", "$"},
       "xread",
       "xread count ? block ? streams orders $"},
      {A,
       "XREADGROUP",
       {"GROUP", "workers", "consumer-7", "COUNT", "1", "STREAMS", "jobs", ">"},
       "xreadgroup",
       "xreadgroup group workers consumer-? count ? streams jobs >"},
      {A, "XRANGE", {"s", "-", "+", "COUNT", "10"}, "xrange", "xrange s ? ? count ?"},
      {A, "XACK", {"s", "g", "1-0", "2-0"}, "xack", "xack s g ?"},
      {A, "XGROUP", {"CREATE", "s", "g", "$", "MKSTREAM"}, "xgroup", "xgroup create s g ? mkstream"},
      {A, "XINFO", {"STREAM", "s"}, "xinfo", "xinfo stream s"},
      {C, "XADD", {"s", "*", "f", "v"}, "xadd", "xadd ?"},
      // Strings, keys, lists, sets, sorted sets, geo.
      {A, "GETEX", {"k", "EX", "60"}, "getex", "getex k ex ?"},
      {A, "GETDEL", {"k"}, "getdel", "getdel k"},
      {A, "GETDEL", {}, "getdel", "getdel invalidargcount"},
      {A, "SET", {"k", "v", "NX", "GET", "EX", "10"}, "set", "set k ? nx ? ex ?"},
      {A, "EXPIRE", {"k", "60", "NX"}, "expire", "expire k ? nx"},
      {A, "EXISTS", {"a", "b", "c", "d"}, "exists", "exists a b c ?"},
      {A, "UNLINK", {"a", "b", "c", "d"}, "unlink", "unlink a b c ?"},
      {A, "COPY", {"a", "b", "DB", "2", "REPLACE"}, "copy", "copy a b db ? replace"},
      {A, "LMOVE", {"src", "dst", "LEFT", "RIGHT"}, "lmove", "lmove src dst left right"},
      {A, "LPOS", {"l", "x", "RANK", "2", "MAXLEN", "100"}, "lpos", "lpos l ? rank ? maxlen ?"},
      {A, "BLMPOP", {"0", "2", "a", "b", "LEFT", "COUNT", "2"}, "blmpop", "blmpop ? ? a b left ?"},
      {A, "LCS", {"k1", "k2", "LEN"}, "lcs", "lcs k? k? len"},
      {A, "ZRANDMEMBER", {"z", "5", "WITHSCORES"}, "zrandmember", "zrandmember z ? withscores"},
      {A, "ZRANK", {"z", "m", "WITHSCORE"}, "zrank", "zrank z ? withscore"},
      {A, "ZUNION", {"2", "a", "b", "WITHSCORES"}, "zunion", "zunion ? a b withscores"},
      {A,
       "ZRANGE",
       {"z", "0", "10", "BYSCORE", "REV", "LIMIT", "0", "5"},
       "zrange",
       "zrange z ? ? byscore rev limit ?"},
      {A,
       "GEOSEARCH",
       {"geo", "FROMMEMBER", "m", "BYRADIUS", "10", "km", "ASC"},
       "geosearch",
       "geosearch geo frommember ? byradius ?"},
      {A, "SPUBLISH", {"ch", "msg"}, "spublish", "spublish ch ?"},
      // Scripts and functions.
      {A, "FCALL", {"myfunc", "1", "k", "arg"}, "fcall", "fcall myfunc ?"},
      {A, "EVAL_RO", {"return 1", "0"}, "eval_ro", "eval_ro ?"},
      {A, "FUNCTION", {"LOAD", "REPLACE", "#!lua name=lib"}, "function", "function load replace ?"},
      // Connection and server.
      {A, "HELLO", {"3"}, "hello", "hello ?"},
      {A,
       "HELLO",
       {"3", "AUTH", "app", "s3cret", "SETNAME", "web"},
       "hello",
       "hello ? auth app ? setname web"},
      {A, "AUTH", {"app", "s3cret"}, "auth", "auth ?"},
      {A, "RESET", {}, "reset", "reset"},
      {A, "ACL", {"WHOAMI"}, "acl", "acl whoami"},
      {A, "ACL", {"SETUSER", "alice", "on", ">pw", "+@all"}, "acl", "acl setuser alice ?"},
      {A, "CLIENT", {"SETINFO", "LIB-NAME", "redis-py"}, "client", "client setinfo lib-? ?"},
      {A, "CLIENT", {"NO-TOUCH", "ON"}, "client", "client no-touch on"},
      {A, "CLIENT", {"NOSUCH"}, "client", "client unknown"},
      {A, "CLUSTER", {"MYSHARDID"}, "cluster", "cluster myshardid"},
      {A, "CLUSTER", {"KEYSLOT", "user:1"}, "cluster", "cluster keyslot user:?"},
      {A, "OBJECT", {"FREQ", "k"}, "object", "object freq k"},
      {A, "MEMORY", {"USAGE", "k", "SAMPLES", "5"}, "memory", "memory usage k ?"},
      {A, "DEBUG", {"SLEEP", "0"}, "debug", "debug sleep ?"},
      {A, "WAITAOF", {"1", "0", "100"}, "waitaof", "waitaof ?"},
      {A, "PING", {"hello"}, "ping", "ping ?"},
      // COMMAND accepts unlisted subcommands as arguments, as before.
      {A, "COMMAND", {"DOCS", "get"}, "command", "command ?"},
  };
  for (const Case& c : cases) {
    const Digested d = DigestCase(c, CommandTable::kCurrent);
    EXPECT_EQ(d.verb, c.verb) << Describe(c);
    EXPECT_EQ(d.digest, c.digest) << Describe(c);
    // Unlisted subcommands are covered too: CLIENT NOSUCH digests as "client unknown" and must not
    // be counted as an unknown command.
    EXPECT_FALSE(d.unknown) << Describe(c);
  }
}

// A command word that the table lacks is marked unknown; no word at all, or
// an unlisted subcommand of a known command, is not.
TEST(Digest, UnknownCommands) {
  // A 200-byte word checks that a name of excessive length is reported as unknown like any other,
  // in both tables.
  const std::string long_name(200, 'x');
  // The expectation is split by table because XADD and HELLO are known to the current table only.
  // The rows with empty command text differ in their arguments: with "foo" the command word is
  // taken from there and is unknown, while with no argument there is no word at all, which is not
  // unknown.
  const struct {
    std::string command;
    std::vector<std::string> args;
    bool unknown_current;
    bool unknown_classic;
  } cases[] = {
      {"FOOBAR", {"x"}, true, true},
      {"foobar x", {}, true, true},
      {"JSON.SET", {"k", "$", "1"}, true, true},
      {long_name, {}, true, true},
      {"", {"foo"}, true, true},
      {"XADD", {"s", "*", "f", "v"}, false, true},
      {"HELLO", {}, false, true},
      {"GET", {"k"}, false, false},
      {"CLIENT", {"NOSUCH"}, false, false},
      {"", {}, false, false},
      {"  ", {}, false, false},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());
    for (CommandTable table : {CommandTable::kCurrent, CommandTable::kClassic}) {
      const bool unknown = table == CommandTable::kCurrent ? c.unknown_current : c.unknown_classic;
      const Digested d = Digest(c.command, args, kAggressive, PrefixTable(), table);
      EXPECT_EQ(d.unknown, unknown) << c.command << " " << CommandTableName(table);
      // Only unknown rows must have empty results here. Rows such as GET k are known, and their
      // digests are checked elsewhere.
      if (d.unknown) {
        EXPECT_TRUE(d.verb.empty());
        EXPECT_TRUE(d.digest.empty());
      }
    }
  }
}

// The process-wide choice of table, read by Digest() without a table.
TEST(Digest, ProcessWideCommandTable) {
  // The table choice belongs to the process, so it is saved here and put back on the last line.
  const CommandTable saved = ActiveCommandTable();
  const std::vector<std::string_view> args = {"s", "*", "f", "v"};
  SetCommandTable(CommandTable::kClassic);
  EXPECT_TRUE(Digest("XADD", args).unknown);
  // Passing flags and prefixes still leaves the table to the process-wide choice. Only the
  // overload that takes a CommandTable ignores it.
  EXPECT_TRUE(Digest("XADD", args, kAggressive, PrefixTable()).unknown);
  SetCommandTable(CommandTable::kCurrent);
  // This overload also reads the process-wide flags. Had an earlier test left them at
  // command-only, the result would be "xadd ?" instead.
  EXPECT_EQ(Digest("XADD", args).digest, "xadd s * f ?");
  EXPECT_EQ(Digest("XADD", args, kCommandOnly, PrefixTable()).digest, "xadd ?");
  SetCommandTable(saved);
}

// Prefixes are matched against the start of a word together with the separator in front of it, so
// the same letters can collapse in one place and stay in another.
TEST(Digest, CollapsiblePrefixes) {
  // "user" is filed under 0 and matches only at the start of an argument. ":acct" is filed as
  // "acct" under the colon and "_id" as "id" under the underscore.
  const std::vector<std::string> configured = {"user", ":acct", "_id"};
  const PrefixTable table(configured);
  // A match needs no word end, so "users" becomes "user?", and everything after the prefix goes,
  // the colon of user:1000 included. An argument that ends with its prefix, as "user" or "app_id",
  // stays whole because nothing is left to replace. In Acct:acctx the first word is looked up
  // under 0, where "acct" is not filed; the second follows a colon and collapses to "acct?".
  const std::vector<Case> cases = {
      {H, "GET", {"user:1000"}, "get", "get user?"},
      {H, "GET", {"user"}, "get", "get user"},
      {H, "GET", {"app:acct:abc"}, "get", "get app:acct?"},
      {H, "GET", {"user_id123"}, "get", "get user?"},
      {H, "GET", {"users"}, "get", "get user?"},
      {H, "GET", {"app_id"}, "get", "get app_id"},
      {H, "GET", {"app_idx9"}, "get", "get app_id?"},
      {H, "GET", {"Acct:acctx"}, "get", "get acct:acct?"},
      // The aggressive rule never consults the table.
      {A, "GET", {"user:1000"}, "get", "get user:?"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DigestCase(c, CommandTable::kCurrent, table).digest, c.digest) << Describe(c);

  // An empty entry filed under a separator collapses everything after it.
  const std::vector<std::string> dash = {"-", "", "ÜSER", "\u212Aey"};
  // Of these four entries the empty one is dropped. "-" has nothing after its first byte, so it
  // files an empty prefix under the dash.
  const PrefixTable collapse(dash);
  EXPECT_EQ(collapse.Under('-'), std::vector<std::string>{""});
  // The empty prefix matches whatever follows the first dash, so b1-c collapses as one piece.
  // Without it the second dash would survive, as in the "a-?-?" example for a-b-c.
  EXPECT_EQ(DigestCase({H, "GET", {"a-b1-c"}, "", ""}, CommandTable::kCurrent, collapse).digest, "get a-?");
  // Entries are lower-cased by Unicode rules: the Kelvin sign becomes 'k'.
  EXPECT_EQ(collapse.Under(0), std::vector<std::string>{"key"});
  // The capital letter is lower-cased before it is split. Its lower-case form is two bytes in
  // UTF-8: the first, 0xc3, is not a-z and becomes the key, and the second, octal 274, stays at
  // the head of the stored prefix.
  EXPECT_EQ(collapse.Under(0xc3), std::vector<std::string>{"\274ser"});
  EXPECT_EQ(DigestCase({H, "GET", {"keyring"}, "", ""}, CommandTable::kCurrent, collapse).digest, "get key?");

  EXPECT_TRUE(PrefixTable().empty());
  // A list holding nothing but empty entries counts as empty, just like a default-built table.
  EXPECT_TRUE(PrefixTable(std::vector<std::string>{""}).empty());
}

// The two-argument Digest() must follow each change of the process-wide settings on its next call.
// Replacing the prefix table is possible here because no other thread digests meanwhile.
TEST(Digest, ProcessWideFlagsAndPrefixes) {
  const uint32_t saved = Flags();
  const std::vector<std::string_view> args = {"user:1000"};
  SetFlags(kHexTerminator);
  EXPECT_EQ(Digest("get", args).digest, "get user:?");
  const std::vector<std::string> configured = {"user"};
  ProcessCollapsibleSubpartPrefixes(configured);
  EXPECT_EQ(Digest("get", args).digest, "get user?");
  // Command-only mode keeps no argument, so the prefix configured above has no effect.
  SetFlags(kCommandOnly);
  EXPECT_EQ(Digest("get", args).digest, "get ?");
  // Clears the prefix "user" so that later tests using the process-wide table see no collapsing.
  ProcessCollapsibleSubpartPrefixes({});
  SetFlags(saved);

  EXPECT_EQ(FlagsForMode("default"), kAggressive);
  EXPECT_EQ(FlagsForMode("aggressive"), kAggressive);
  EXPECT_EQ(FlagsForMode("hexterminator"), kHexTerminator);
  EXPECT_EQ(FlagsForMode("cmdonly"), kCommandOnly);
  // Choices are matched with exact case.
  EXPECT_EQ(FlagsForMode("CmdOnly"), std::nullopt);
  // The check asks whether the optional holds a value, not whether the flags are non-zero, so it
  // fails exactly when a listed choice is not recognised.
  for (std::string_view choice : kDigestModeChoices) EXPECT_TRUE(FlagsForMode(choice)) << choice;
}

// A digest never shows a password, whatever the mode and the table.
TEST(Digest, HidesSecrets) {
  // The first word of each row is the command text and the rest are arguments; some rows hold the
  // whole inline command in one string. The secret consists of letters only and is no hex word, so
  // both normalisations would keep it if it were treated as an ordinary kept argument. Its absence
  // therefore shows deliberate masking. User names such as u may appear.
  const std::vector<std::vector<std::string>> commands = {
      {"AUTH", "hunter"},
      {"AUTH", "admin", "hunter"},
      {"AUTH admin hunter"},
      {"MIGRATE", "h", "6379", "k", "0", "1000", "AUTH", "hunter"},
      {"migrate", "h", "6379", "k", "0", "1000", "auth", "hunter"},
      {"MIGRATE", "h", "6379", "", "0", "1000", "AUTH2", "u", "hunter"},
      {"MIGRATE", "h", "6379", "", "0", "1000", "COPY", "AUTH2", "u", "hunter", "KEYS", "a", "b"},
      {"CONFIG", "SET", "requirepass", "hunter"},
      {"CONFIG", "SET", "maxmemory", "1", "masterauth", "hunter"},
      {"HELLO", "3", "AUTH", "u", "hunter"},
      {"HELLO", "3", "AUTH", "u", "hunter", "SETNAME", "x"},
      {"hello", "3", "setname", "x", "auth", "u", "hunter"},
      {"HELLO", "3", "AUTH", "hunter"},
      {"HELLO 3 AUTH u hunter"},
      {"ACL", "SETUSER", "u", ">hunter"},
      {"ACL", "SETUSER", "u", "on", "#hunter", ">hunter", "~*"},
      {"ACL SETUSER u >hunter"},
  };
  for (CommandTable table : {CommandTable::kCurrent, CommandTable::kClassic}) {
    for (uint32_t flags : {kAggressive, kHexTerminator, kCommandOnly}) {
      for (const auto& words : commands) {
        const std::vector<std::string_view> args(words.begin() + 1, words.end());
        const Digested d = Digest(words[0], args, flags, PrefixTable(), table);
        EXPECT_EQ(d.digest.find("hunter"), std::string::npos) << d.digest;
        // The classic table does not know HELLO, so its digest there is empty and the search above
        // passes trivially. The current table has to recognise each row, which makes its result
        // meaningful.
        if (table == CommandTable::kCurrent) {
          EXPECT_FALSE(d.verb.empty()) << words[0];
        }
      }
    }
  }
  const std::vector<std::string_view> args = {"h", "6379", "k", "0", "1000", "AUTH", "hunter"};
  // The option word stays and only its value is hidden: the port, the database, the timeout and
  // the password each turn into "?", while h and k are kept.
  EXPECT_EQ(Digest("MIGRATE", args, kAggressive, PrefixTable()).digest, "migrate h ? k ? ? auth ?");
  EXPECT_EQ(Digest("MIGRATE", args, kHexTerminator, PrefixTable()).digest, "migrate h ? k ? ? auth ?");
  const std::vector<std::string_view> hello = {"3", "AUTH", "u", "hunter", "SETNAME", "x"};
  // Masking must not shift the arguments behind it: SETNAME x is still kept after the hidden
  // password.
  EXPECT_EQ(Digest("HELLO", hello, kHexTerminator, PrefixTable(), CommandTable::kCurrent).digest,
            "hello ? auth u ? setname x");
}

// Feeds malformed UTF-8, NUL bytes, empty and very long arguments through each mode. The loop
// mainly requires that the calls return; the exact texts are checked after it.
TEST(Digest, ArbitraryBytes) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string huge(200000, 'x');
  // The explicit length keeps the two NUL bytes, since a view made from the bare literal would
  // stop at the first one and be empty.
  const std::vector<std::string_view> args = {all, "", huge, std::string_view("\0\0", 2), "\xff\xfe"};
  for (CommandTable table : {CommandTable::kCurrent, CommandTable::kClassic}) {
    // The values beyond the three modes matter as well: 0 has no mode bit and takes the structure
    // walk, while 7 and 0xffffffff contain bit 4, which is tested first, and so act as
    // command-only.
    for (uint32_t flags : {0u, kAggressive, kHexTerminator, kCommandOnly, 7u, 0xffffffffu}) {
      for (std::string_view cmd : {std::string_view("GET"), std::string_view("mset"), std::string_view(all),
                                   std::string_view("\xff"), std::string_view("set \xc3\x28 x"),
                                   std::string_view("xreadgroup"), std::string_view("debug")}) {
        const Digested d = Digest(cmd, args, flags, PrefixTable(), table);
        if (d.verb.empty()) {
          EXPECT_TRUE(d.digest.empty());
        }
      }
    }
  }
  const std::vector<std::string_view> high = {"\xff\xfe", "v"};
  // 0xff is not a letter, so the aggressive rule keeps it as the first symbol and replaces the
  // rest. The walk on the next line finds nothing numeric or hex and keeps both bytes.
  EXPECT_EQ(Digest("set", high, kAggressive, PrefixTable()).digest, "set \xff? ?");
  EXPECT_EQ(Digest("set", high, kHexTerminator, PrefixTable()).digest, "set \xff\xfe ?");
  const std::vector<std::string_view> one = {std::string_view("a\0b", 3)};
  // Both modes reach the same seven bytes by different rules. The aggressive one cuts after the
  // first symbol, here NUL; the walk treats NUL as a separator and replaces b as a hex part.
  EXPECT_EQ(Digest("get", one, kAggressive, PrefixTable()).digest, std::string("get a\0?", 7));
  EXPECT_EQ(Digest("get", one, kHexTerminator, PrefixTable()).digest, std::string("get a\0?", 7));
}

// Commands of one shape have one digest: over every command built from these
// words and argument lists, in every mode and table, two commands with the
// same shape key digest alike. Secrets, subcommands and the structure walk
// get no key.
TEST(Digest, ShapeKeyDecidesTheDigest) {
  // "SET" and "set" are both listed although they digest alike: a shape holds the command text
  // exactly, so the two get separate keys.
  const std::vector<std::string> words = {
      "SET",  "set",   "GET",     "DEL",    "MSET",   "HSET", "ZADD",  "PING",   "EVALSHA", "XADD",
      "AUTH", "HELLO", "MIGRATE", "CONFIG", "CLIENT", "ACL",  " get ", "nosuch", ""};
  // Several lists differ only in parts that the digest drops, such as user:1000 and user:2000, or
  // k1 to k5 and k6 to k0. These pairs produce the equal keys that the test needs.
  const std::vector<std::vector<std::string>> argLists = {
      {},
      {"user:1000"},
      {"user:2000"},
      {"User:1"},
      {"user:1000", "v1"},
      {"user:2000", "w2"},
      {"", "x"},
      {"123", "x"},
      {"a b", "c"},
      {" a", "c"},
      {"key", "val", "EX", "60"},
      {"kez", "val", "ex", "61"},
      {"k1", "k2", "k3", "k4", "k5"},
      {"k6", "k7", "k8", "k9", "k0"},
      {"SETNAME", "x", "AUTH", "u", "p"},
      {"h", "6379", "k", "0", "1000", "AUTH", "hunter"},
      {std::string("a\0b", 3), "\xff\xfe"},
  };
  // One map serves all modes and tables on purpose. If a key left out the flags or the table, two
  // different digests would meet under it and the comparison would fail.
  std::map<std::string, std::string> digestByKey;
  int shared = 0;
  Shape key;
  for (CommandTable table : {CommandTable::kCurrent, CommandTable::kClassic}) {
    for (uint32_t flags : {0u, kAggressive, kHexTerminator, kCommandOnly, 7u}) {
      for (const std::string& word : words) {
        for (const auto& list : argLists) {
          const std::vector<std::string_view> args(list.begin(), list.end());
          const Digested d = Digest(word, args, flags, PrefixTable(), table);
          // The key may be read only after a true result, because a refused command leaves it
          // unspecified. The object is reused from one command to the next.
          if (!ShapeKey(word, args, flags, table, key)) continue;
          // A shape implies a known command, so a cache keyed by shape never has to hold an empty
          // result.
          EXPECT_FALSE(d.verb.empty()) << word;
          EXPECT_NE(flags, kHexTerminator);
          // The map takes its own copy of the bytes, which the next ShapeKey call overwrites.
          const auto [it, added] = digestByKey.emplace(key.view(), d.digest);
          if (!added) {
            ++shared;
            EXPECT_EQ(it->second, d.digest) << word << " flags " << flags;
          }
        }
      }
    }
  }
  // Guards against a vacuous pass: if no two commands shared a key, the comparison above would
  // never have run.
  EXPECT_GT(shared, 0);

  // Each row has a different ground for refusal: a plain secret, a secret behind an option,
  // subcommands, two words in the command text, and a command that the table lacks.
  const std::vector<std::vector<std::string>> refused = {
      {"AUTH", "hunter"},
      {"HELLO", "3", "AUTH", "u", "hunter"},
      {"CONFIG", "SET", "requirepass", "x"},
      {"CLIENT", "LIST"},
      {"SET user:1 v"},
      {"nosuch", "x"},
  };
  for (const auto& c : refused) {
    const std::vector<std::string_view> args(c.begin() + 1, c.end());
    EXPECT_FALSE(ShapeKey(c[0], args, kAggressive, CommandTable::kCurrent, key)) << c[0];
  }
  const std::vector<std::string_view> args = {"user:1000", "v"};
  EXPECT_FALSE(ShapeKey("SET", args, kHexTerminator, CommandTable::kCurrent, key));
  ASSERT_TRUE(ShapeKey("SET", args, kAggressive, CommandTable::kCurrent, key));
  // Copied because the view points into the object that the next call fills again.
  const std::string aggressive(key.view());
  ASSERT_TRUE(ShapeKey("SET", args, kCommandOnly, CommandTable::kCurrent, key));
  // The same command digests as "set user:? ?" in one mode and "set ?" in the other, so the keys
  // have to differ too.
  EXPECT_NE(key.view(), aggressive);
}

// Digesting allocates the returned text and nothing else.
TEST(Digest, AllocatesOnlyItsText) {
  // The prefix table and the argument lists are built before counting starts, so their allocations
  // stay out of the result.
  const PrefixTable prefixes(std::vector<std::string>{"user"});
  const std::vector<std::string_view> set = {"user:1000", "hello", "EX", "60"};
  const std::vector<std::string_view> get = {"k"};
  for (uint32_t flags : {kAggressive, kHexTerminator, kCommandOnly}) {
    Digest("SET", set, flags, prefixes);  // first use of the tables and the buffer
    t_allocations = 0;
    t_counting = true;
    const Digested long_digest = Digest("SET", set, flags, prefixes);
    // Saved at once, since the counter is zeroed again for the next call.
    const int long_allocations = t_allocations;
    t_allocations = 0;
    const Digested short_digest = Digest("GET", get, flags, prefixes);
    const int short_allocations = t_allocations;
    t_allocations = 0;
    const Digested unknown = Digest("NOSUCHCOMMAND", get, flags, prefixes);
    // Counting stops before the assertions, which may allocate themselves.
    t_counting = false;
    // Up to 15 characters fit inside the string object without an allocation. The aggressive text
    // "set user:? ? ex ?" has 17 and may cost one; "set ?" has 5 and must cost none. A larger
    // inline buffer also passes, because the check sets an upper limit.
    EXPECT_LE(long_allocations, long_digest.digest.size() > 15 ? 1 : 0) << long_digest.digest;
    EXPECT_EQ(short_allocations, 0) << short_digest.digest;
    EXPECT_TRUE(unknown.unknown);
    EXPECT_EQ(t_allocations, 0);
  }
}

// Uses a flags word of its own, so the process-wide mode is left alone.
TEST(Level, IncreaseAndReset) {
  std::atomic<uint32_t> flags{kAggressive};
  Level level(flags);
  EXPECT_EQ(level.value(), 0);
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(level.value(), 1);
  EXPECT_EQ(flags.load(), kCommandOnly);
  // Level 1 is the top, so a second raise reports false and leaves both the level and the flags as
  // they were.
  EXPECT_FALSE(level.Increase());
  EXPECT_EQ(level.value(), 1);
  EXPECT_EQ(flags.load(), kCommandOnly);

  level.Reset();
  EXPECT_EQ(level.value(), 0);
  EXPECT_EQ(flags.load(), kAggressive);

  // A configured structure-preserving mode is replaced.
  flags = kHexTerminator;
  // The raise goes straight from the structure walk to command-only. It does not pass through the
  // aggressive mode, which belongs to level 0.
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(flags.load(), kCommandOnly);
}

// With command-only configured from the start there is nothing coarser to switch to. The raise is
// refused and the level stays 0, so the level alone does not tell which mode is active.
TEST(Level, IncreaseWhenAlreadyCommandOnly) {
  std::atomic<uint32_t> flags{kCommandOnly};
  Level level(flags);
  EXPECT_FALSE(level.Increase());
  EXPECT_EQ(level.value(), 0);
  EXPECT_EQ(flags.load(), kCommandOnly);
}

// Checking the level and raising it have to be one step. If two threads could both see level 0,
// more than one of the eight would report a raise.
TEST(Level, ConcurrentIncreaseSucceedsOnce) {
  std::atomic<uint32_t> flags{kAggressive};
  Level level(flags);
  std::atomic<int> raised{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (level.Increase()) ++raised;
    });
  }
  // All threads are joined before the count is read, so it is final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(flags.load(), kCommandOnly);
}

TEST(Level, ProcessWide) {
  const uint32_t saved = Flags();
  // The raise below needs a mode other than command-only, otherwise it would return false.
  SetFlags(kAggressive);
  Level& level = RedisLevel();
  // Repeated calls must return the same object, or callers would raise separate levels.
  EXPECT_EQ(&level, &RedisLevel());
  const std::vector<std::string_view> args = {"user:1000", "v"};
  EXPECT_EQ(Digest("SET", args).digest, "set user:? ?");
  EXPECT_TRUE(level.Increase());
  EXPECT_EQ(Flags(), kCommandOnly);
  // The new mode reaches the next Digest() call through the shared flags word, with no other step
  // in between.
  EXPECT_EQ(Digest("SET", args).digest, "set ?");
  EXPECT_FALSE(level.Increase());
  level.Reset();
  // Comes after Reset(), which itself sets the flags to kAggressive and would overwrite a restored
  // value.
  SetFlags(saved);
}

}  // namespace
}  // namespace bm::digest
