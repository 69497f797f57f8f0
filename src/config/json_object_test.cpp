/*
 * Checks ReadJsonObject through its result alone: the kind and text given to each sort of value,
 * which members are reported, and the exact error messages. Two tables hold the value cases and
 * the error cases, and a separate test covers nesting, repeated names and the empty object.
 */
#include "config/json_object.h"

#include <gtest/gtest.h>

namespace bm::config {
namespace {

TEST(ReadJsonObject, MemberTexts) {
  const struct {
    std::string value;  // a JSON value, read as the member "k"
    JsonMember::Kind kind;
    std::string text;
  } cases[] = {
      {"\"x,,y\"", JsonMember::Kind::kText, "x,,y"},
      {"\"\"", JsonMember::Kind::kText, ""},
      {"\"\\u00e9\\n\"", JsonMember::Kind::kText, "\u00e9\n"},
      {"true", JsonMember::Kind::kText, "true"},
      {"false", JsonMember::Kind::kText, "false"},
      {"65552", JsonMember::Kind::kText, "65552"},
      {"1000000", JsonMember::Kind::kText, "1000000"},
      {"-5", JsonMember::Kind::kText, "-5"},
      {"2e6", JsonMember::Kind::kText, "2000000"},
      {"2000000.0", JsonMember::Kind::kText, "2000000"},
      {"1.5", JsonMember::Kind::kText, "1.5"},
      {"0.1", JsonMember::Kind::kText, "0.1"},
      {"1e-7", JsonMember::Kind::kText, "0.0000001"},
      {"1e21", JsonMember::Kind::kText, "1000000000000000000000"},
      // Integers keep their digits however large.
      {"9007199254740993", JsonMember::Kind::kText, "9007199254740993"},
      {"18446744073709551615", JsonMember::Kind::kText, "18446744073709551615"},
      {"123456789012345678901234567890", JsonMember::Kind::kText, "123456789012345678901234567890"},
      {"-92233720368547758080", JsonMember::Kind::kText, "-92233720368547758080"},
      {"null", JsonMember::Kind::kNull, ""},
      {"[1, \"a\"]", JsonMember::Kind::kComposite, ""},
      {"{\"a\": {\"b\": [1]}}", JsonMember::Kind::kComposite, ""},
  };
  for (const auto& c : cases) {
    // Wraps the value as the only member of an object, so "2e6" is read from {"k": 2e6}.
    auto r = ReadJsonObject("{\"k\": " + c.value + "}");
    // Stops the test on failure, since the lines below read the result's members.
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u) << c.value;
    EXPECT_EQ((*r)[0].name, "k");
    EXPECT_EQ((*r)[0].kind, c.kind) << c.value;
    EXPECT_EQ((*r)[0].text, c.text) << c.value;
  }
}

// Of the names here only a, e and f are at the top level; b, c and d lie inside the value of a.
// The second e replaces the text "1" with "two" but keeps its place before f.
TEST(ReadJsonObject, NestedMembersAreNotTopLevelAndLastDuplicateWins) {
  auto r = ReadJsonObject(R"({"a": {"b": 1, "c": [{"d": 2}]}, "e": 1, "e": "two", "f": []})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "a");
  EXPECT_EQ((*r)[1].name, "e");
  EXPECT_EQ((*r)[1].text, "two");
  EXPECT_EQ((*r)[2].name, "f");
  EXPECT_EQ((*r)[2].kind, JsonMember::Kind::kComposite);
  EXPECT_TRUE(ReadJsonObject("{}")->empty());
}

TEST(ReadJsonObject, Errors) {
  const struct {
    std::string in, err;
  } cases[] = {
      {"", "invalid JSON at line 1, column 1"},
      {"{", "invalid JSON at line 1, column 2"},
      {"{\"a\": 1,}", "invalid JSON at line 1, column 9"},
      {"{\n  \"token\": \"s3cret\n}", "invalid JSON at line 2, column 19"},
      {"{\"a\": 1} x", "invalid JSON at line 1, column 10"},
      {"{\"a\": 1e400}", "invalid JSON at line 1, column 11"},
      {"{\"a\": 01}", "invalid JSON at line 1, column 8"},
      {"{a: 1}", "invalid JSON at line 1, column 2"},
      {"// c\n{}", "invalid JSON at line 1, column 1"},
      {"[1]", "not a JSON object"},
      {"null", "not a JSON object"},
      {"\"x\"", "not a JSON object"},
      {"7", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = ReadJsonObject(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace bm::config
