/*
 * Checks the full command text: how the command and its arguments are joined and trimmed, which
 * words give way to the placeholder, and that arbitrary bytes are handled. Expected texts are
 * written out whole, so a change to a byte outside a secret fails as well. A command may arrive as
 * a bare word with separate arguments, as one inline line, or as a mix of the two, and the
 * redaction cases cover all three.
 */
#include "digest/command_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::digest {
namespace {

// The views point into args, which outlives the call; the result is a string of its own.
std::string Text(std::string_view command, const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return CommandText(command, views);
}

TEST(CommandText, JoinsAndTrims) {
  EXPECT_EQ(Text("SET", {"k", "v"}), "SET k v");
  EXPECT_EQ(Text("PING", {}), "PING");
  EXPECT_EQ(Text("PING", {""}), "PING");
  // Trimming touches only the two ends. The blank after "get" and the joining space both stay,
  // which gives two spaces.
  EXPECT_EQ(Text("  get ", {"k "}), "get  k");
  EXPECT_EQ(Text("SET", {"", "v"}), "SET  v");
  EXPECT_EQ(Text("", {}), "");
  EXPECT_EQ(Text("GET key\t", {}), "GET key");
  // Explicit lengths carry the NUL through: 3 bytes of argument after the 6 of "Set K " make 9.
  EXPECT_EQ(Text("Set", {"K", std::string("\xff\0x", 3)}), std::string("Set K \xff\0x", 9));
}

TEST(CommandText, Redacts) {
  // Several cases hold a keyword where it is plain data, such as "auth" as a SETNAME value, as the
  // MIGRATE key or after KEYS, and nothing may be hidden there. In the quoted inline case \x61
  // decodes to 'a', so the name matches requirepass, yet the output keeps the spelling that came
  // in.
  const struct {
    std::string command;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"AUTH", {"pw"}, "AUTH (redacted)"},
      {"AUTH", {"user", "pw"}, "AUTH user (redacted)"},
      {"auth", {"a", "b", "c"}, "auth (redacted) (redacted) (redacted)"},
      {"AUTH", {}, "AUTH"},
      {"aUtH", {""}, "aUtH (redacted)"},
      {"HELLO", {"3", "AUTH", "u", "p", "SETNAME", "x"}, "HELLO 3 AUTH u (redacted) SETNAME x"},
      {"hello", {"3", "setname", "auth", "Auth", "u", "p"}, "hello 3 setname auth Auth u (redacted)"},
      {"HELLO", {"3", "AUTH", "p"}, "HELLO 3 AUTH (redacted)"},
      {"HELLO", {"3"}, "HELLO 3"},
      {"MIGRATE",
       {"h", "6379", "", "0", "5000", "AUTH", "p", "KEYS", "a", "b"},
       "MIGRATE h 6379  0 5000 AUTH (redacted) KEYS a b"},
      {"MIGRATE",
       {"h", "6379", "k", "0", "5000", "COPY", "REPLACE", "AUTH2", "u", "p"},
       "MIGRATE h 6379 k 0 5000 COPY REPLACE AUTH2 u (redacted)"},
      {"migrate", {"h", "6379", "auth", "0", "5000", "replace"}, "migrate h 6379 auth 0 5000 replace"},
      {"MIGRATE", {"h", "6379", "", "0", "5000", "KEYS", "auth", "x"}, "MIGRATE h 6379  0 5000 KEYS auth x"},
      {"ACL",
       {"SETUSER", "u", "on", ">pw", "~*", "+@all"},
       "ACL SETUSER u (redacted) (redacted) (redacted) (redacted)"},
      {"acl", {"setuser", "u"}, "acl setuser u"},
      {"ACL", {"LIST"}, "ACL LIST"},
      {"CONFIG", {"SET", "requirepass", "x"}, "CONFIG SET requirepass (redacted)"},
      {"CONFIG",
       {"SET", "maxmemory", "1", "masterauth", "y"},
       "CONFIG SET maxmemory 1 masterauth (redacted)"},
      {"Config",
       {"sEt", "RequirePass", "x", "MasterAuth", "y"},
       "Config sEt RequirePass (redacted) MasterAuth (redacted)"},
      {"CONFIG", {"GET", "requirepass"}, "CONFIG GET requirepass"},
      {"CONFIG", {"SET", "requirepass"}, "CONFIG SET requirepass"},
      {"CONFIG SET", {"requirepass", "x"}, "CONFIG SET requirepass (redacted)"},
      // Inline command lines: words split as the server splits them.
      {"AUTH secret", {}, "AUTH (redacted)"},
      {"AUTH\tsecret ", {}, "AUTH\t(redacted)"},
      {"auth  user   secret", {}, "auth  user   (redacted)"},
      {"CONFIG SET requirepass \"a b\"", {}, "CONFIG SET requirepass (redacted)"},
      {"CONFIG SET masterauth 'x y' maxmemory 1", {}, "CONFIG SET masterauth (redacted) maxmemory 1"},
      {"\"config\" set \"requirep\\x61ss\" 'p\\'w'", {}, "\"config\" set \"requirep\\x61ss\" (redacted)"},
      {"AUTH \"unclosed pw", {}, "AUTH (redacted)"},
      {"AUTH \"closed\"pw more", {}, "AUTH (redacted)"},
      {"HELLO 3 AUTH u p SETNAME x", {}, "HELLO 3 AUTH u (redacted) SETNAME x"},
      {"ACL SETUSER u on", {">pw"}, "ACL SETUSER u (redacted) (redacted)"},
      {"AUTH", {"p w"}, "AUTH (redacted)"},
  };
  for (const auto& c : cases) {
    std::string where = c.command;
    for (const auto& a : c.args) where += " [" + a + "]";
    EXPECT_EQ(Text(c.command, c.args), c.text) << where;
  }
}

TEST(CommandText, ArbitraryBytes) {
  std::string all;
  // The counter is an int because a char cannot reach 256, and the loop would not end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string huge(300000, '"');
  // Besides all byte values, these commands end inside an open quote, after a lone backslash or in
  // the middle of a hex escape, where a word splitter could read past the end.
  for (const std::string& command : {all, huge, std::string("AUTH ") + all, std::string("\"\\"),
                                     std::string("'\\"), std::string("\"\\x4"), std::string(3, '\0')}) {
    const std::string text = Text(command, {all, "", huge});
    // The 3 is for the joining spaces: one after the command and two between the three arguments,
    // the empty one included.
    EXPECT_LE(text.size(), command.size() + all.size() + huge.size() + 3);
  }
  // A NUL ends a word as a blank does, and it is kept: 4 bytes of AUTH, the NUL and the 10-byte
  // placeholder make 15.
  EXPECT_EQ(Text(std::string("AUTH\0pw", 7), {}), std::string("AUTH\0(redacted)", 15));
}

}  // namespace
}  // namespace bm::digest
