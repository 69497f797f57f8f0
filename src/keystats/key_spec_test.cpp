/*
 * Checks the key and value positions of VisitKeys with a table of commands written as plain lines.
 * Each line is split at spaces and visited with a Recorder, which turns the positions back into
 * text to compare with the expected strings.
 */
#include "keystats/key_spec.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace bm::keystats {
namespace {

// Writes keys as "a b" and values as "key=value" in the order visited, so a wrong order or a
// repeated visit fails too. args must be set before the visit, because the callbacks index into
// it.
struct Recorder final : KeyVisitor {
  std::string keys, values;
  std::span<const std::string_view> args;
  void Key(std::size_t pos) override { keys += (keys.empty() ? "" : " ") + std::string(args[pos]); }
  void Value(std::size_t keyPos, std::size_t valuePos) override {
    values += (values.empty() ? "" : " ") + std::string(args[keyPos]) + "=" + std::string(args[valuePos]);
  }
};

// The pieces are views into s, which must outlive them. An empty string gives no arguments at all,
// as PING needs.
std::vector<std::string_view> Split(const std::string& s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Without a further space, find returns npos; the cap at the size makes the rest of the string
    // the last piece.
    const std::size_t j = std::min(s.find(' ', i), s.size());
    out.push_back(std::string_view(s).substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(KeySpec, KeysAndWrittenValues) {
  // args is a std::string so that the views made by Split stay valid during the visit.
  struct Case {
    const char* verb;
    std::string args;
    const char* keys;
    const char* values;
  };
  const Case cases[] = {
      {"get", "k", "k", ""},
      {"set", "k v EX 10", "k", "k=v"},
      {"setex", "k 10 v", "k", "k=v"},
      {"mget", "a b c", "a b c", ""},
      {"mset", "a 1 b 2 c 3", "a b c", "a=1 b=2 c=3"},
      {"del", "a b", "a b", ""},
      {"rpush", "l x y", "l", "l=x l=y"},
      {"hset", "h f1 v1 f2 v2", "h", "h=v1 h=v2"},
      {"blpop", "a b 0", "a b", ""},
      {"rename", "a b", "a b", ""},
      {"bitop", "AND dest a b", "dest a b", ""},
      {"eval", "script 2 a b arg", "a b", ""},
      {"evalsha", "sha 0 arg", "", ""},
      {"zunionstore", "dest 2 a b WEIGHTS 1 2", "dest a b", ""},
      {"lmpop", "2 a b LEFT", "a b", ""},
      {"blmpop", "0 2 a b LEFT", "a b", ""},
      {"xread", "COUNT 2 STREAMS s1 s2 0 0", "s1 s2", ""},
      {"xreadgroup", "GROUP g c STREAMS s >", "s", ""},
      {"xadd", "s MAXLEN ~ 1000 * f1 v1 f2 v2", "s", "s=v1 s=v2"},
      {"xadd", "s NOMKSTREAM * f v", "s", "s=v"},
      {"zadd", "z NX CH 1 m1 2 m2", "z", "z=m1 z=m2"},
      {"object", "ENCODING k", "k", ""},
      {"ping", "", "", ""},
      {"auth", "secret", "", ""},
      // Bad input stays within the arguments.
      {"eval", "script 99 a", "a", ""},
      {"eval", "script -1 a", "", ""},
      {"eval", "script", "", ""},
      {"xread", "COUNT 2 s1 0", "", ""},
      {"xadd", "s MAXLEN", "s", ""},
      {"setex", "k 10", "k", ""},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> args = Split(c.args);
    Recorder r;
    // The Recorder reads the same vector that VisitKeys walks, so positions match.
    r.args = args;
    VisitKeys(c.verb, args, r);
    EXPECT_EQ(r.keys, c.keys) << c.verb << " " << c.args;
    EXPECT_EQ(r.values, c.values) << c.verb << " " << c.args;
  }
}

}  // namespace
}  // namespace bm::keystats
