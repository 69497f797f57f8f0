/*
 * Tests the bind string functions and the binding lists built from them. Tables pair an input with
 * its expected canonical text, where the empty text stands for a refusal. Name resolution mostly
 * runs against FakeResolver, whose answers are fixed and whose record of queries shows when no
 * lookup took place. One test uses the real system resolver and therefore accepts more than one
 * outcome.
 */
#include "bindings/bindstr.h"

#include <gtest/gtest.h>

#include <map>

#include "bindings/bindings.h"

namespace bm::bindings {
namespace {

TEST(BindStr, CanonicalForms) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"0:6379", "[::]:6379"},
      {"::1:6379", "[::1]:6379"},
      {"[::1]:6379", "[::1]:6379"},
      {"::ffff:10.0.0.1:6379", "10.0.0.1:6379"},
      {"[::ffff:10.0.0.1]:6379", "10.0.0.1:6379"},
      {"0.0.0.0:06379", "0.0.0.0:6379"},                         // leading zeros of the port go
      {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},     // first of two equal zero runs
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // a single zero group stays
      {"[::]:0", "[::]:0"},
      {"1:2:3:4:5:6:7:8:65535", "[1:2:3:4:5:6:7:8]:65535"},
      {"[::1.2.3.4]:80", "[::102:304]:80"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since all entries share one EXPECT line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetBindStr(c.in), c.want);
  }
}

TEST(BindStr, MalformedShapes) {
  const std::string_view bad[] = {
      "",
      "1:",
      "1.2.3:6379",       // three parts of a dotted quad
      "127.0.0.1:65536",  // port too large
      "127.0.0.1:",       // no port
      "127.0.0.1:+80",    // ports are digits only
      "127.0.0.1:-1",
      "127.0.0.1: 80",
      "127.0.0.1:0x50",
      "127.0.0.1:99999999999999999999",
      "010.0.0.1:6379",  // leading zero in a part
      "0x7f.0.0.1:6379",
      "1.2.3.256:6379",
      "[::1]6379",  // no ":" after the bracket
      "[::1]:",
      "[]:6379",
      "[1]:6379",
      "[::1]:80]:81",         // three parts
      "[fe80::1%eth0]:6379",  // zones are not addresses
      "fe80::1%eth0:6379",
      "localhost:6379",  // a name needs resolution
      "short:1",         // first part of six characters or fewer
      "0:",
      "00:6379",
      "::1",  // the last part is the port: "1" of address ":"
      std::string_view("127.0.0.1\0x:80", 14),
      "[127.0.0.1:80",
      "1.2.3.4:80:",
  };
  for (const std::string_view& in : bad) {
    SCOPED_TRACE(in);
    EXPECT_EQ(GetBindStr(in), "");
  }
}

TEST(BindStr, GetIP) {
  EXPECT_EQ(GetIPStr("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(GetIPStr("[::1]"), "::1");
  // Size 4 shows that the mapped form is reduced to IPv4, while ::1, which also begins with zero
  // bytes, keeps 16.
  EXPECT_EQ(GetIP("::ffff:1.2.3.4")->size, 4);
  EXPECT_EQ(GetIP("::1")->size, 16);
  for (std::string_view bad :
       {"", "1", "[::1", "::1]", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.04", "::1%lo"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(GetIP(bad).has_value());
    EXPECT_EQ(GetIPStr(bad), "");
  }
}

// The host is not checked as an address here: the brackets are removed from [::1] and any
// remaining bracket, as in "[a[b]:80", is refused. Port 0 is valid.
TEST(BindStr, SplitHostAndPort) {
  EXPECT_EQ(SplitHostAndPort("redis.local:6379"), (HostPort{"redis.local", 6379}));
  EXPECT_EQ(SplitHostAndPort("[::1]:80"), (HostPort{"::1", 80}));
  EXPECT_EQ(SplitHostAndPort("a:0"), (HostPort{"a", 0}));
  for (std::string_view bad : {"", ":80", "host:", "host", "ho st:80", "a,b:80", "a@b:80", "a!:80", "[]:80",
                               "[a[b]:80", "host:65536", "host:+1", "host:8a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitHostAndPort(bad).has_value());
  }
}

// A resolver with fixed answers that records what it was asked.
struct FakeResolver {
  // The texts must be addresses that GetIP accepts, since Fn dereferences its result unchecked.
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, which must therefore outlive it and must
  // not be moved meanwhile.
  Resolver Fn() {
    return [this](const std::string& host) -> Result<std::vector<IP>> {
      // Recorded before the search, so a query for an unknown host counts too.
      asked.push_back(host);
      auto it = answers.find(host);
      if (it == answers.end()) return Err("lookup " + host + ": Name or service not known");
      std::vector<IP> ips;
      for (const auto& a : it->second) ips.push_back(*GetIP(a));
      return ips;
    };
  }
};

TEST(BindStr, ResolveNames) {
  FakeResolver r;
  r.answers["db"] = {"10.0.0.2", "::ffff:10.0.0.2", "10.0.0.1", "fe80::1", "10.0.0.1"};
  EXPECT_EQ(GetOrResolveBindStr("db:6379", r.Fn()),
            (std::vector<std::string>{"10.0.0.2:6379", "10.0.0.1:6379", "[fe80::1]:6379"}));
  EXPECT_EQ(GetOrResolveBindStr("[db]:7", r.Fn()),
            (std::vector<std::string>{"10.0.0.2:7", "10.0.0.1:7", "[fe80::1]:7"}));
  // Numbers are never handed to the resolver, lenient ones are refused.
  r.asked.clear();
  for (std::string_view numeric :
       {"1.2.3:80", "010.0.0.1:80", "0x7f.1:80", "2130706433:80", "[fe80::1%lo]:80"}) {
    SCOPED_TRACE(numeric);
    EXPECT_TRUE(GetOrResolveBindStr(numeric, r.Fn()).empty());
  }
  // An empty result alone could also come from a failed lookup; the empty record shows that the
  // resolver was not called.
  EXPECT_TRUE(r.asked.empty());
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:80", r.Fn()), (std::vector<std::string>{"127.0.0.1:80"}));
  EXPECT_TRUE(GetOrResolveBindStr("unknown:80", r.Fn()).empty());
  EXPECT_TRUE(GetOrResolveBindStr("db:80x", r.Fn()).empty());
  // The length of 7 keeps the NUL in the text. The host must not be shortened to "db", which has
  // answers.
  EXPECT_TRUE(GetOrResolveBindStr(std::string_view("db\0x:80", 7), r.Fn()).empty());
}

TEST(BindStr, SystemResolverFindsLocalhost) {
  const auto got = GetOrResolveBindStr("localhost:6379");
  ASSERT_FALSE(got.empty());
  // Which of the two families appears depends on the machine's hosts configuration.
  for (const auto& b : got) EXPECT_TRUE(b == "127.0.0.1:6379" || b == "[::1]:6379") << b;
  // The top-level domain "invalid" is reserved and never resolves. Both an error and an empty list
  // pass, and the list is read only after ok().
  const auto ips = SystemResolve("name.invalid.");
  EXPECT_FALSE(ips.ok() && !ips->empty());
}

TEST(Bindings, Parse) {
  FakeResolver r;
  // IPv6 comes first here so that the resolved cases show the sorting: the expected texts begin
  // with 127.0.0.1.
  r.answers["localhost"] = {"::1", "127.0.0.1"};
  struct Case {
    std::string_view text;
    bool resolve;
    std::string want;  // the text form; "" for none
  };
  const Case cases[] = {
      {"127.0.0.1:6379", false, "127.0.0.1:6379"},
      {"[::1]:2,127.0.0.1:1", false, "[::1]:2,127.0.0.1:1"},  // order kept
      {"[::1]:2,127.0.0.1:1", true, "127.0.0.1:1,[::1]:2"},   // sorted
      {"1.1.1.1:1,1.1.1.1:1", true, "1.1.1.1:1,1.1.1.1:1"},   // repeats across items stay
      {"localhost:6379", false, ""},
      {"localhost:6379", true, "127.0.0.1:6379,[::1]:6379"},
      {"HN=0123456789ab@(0:6379)", false, "HN=0123456789ab@([::]:6379)"},
      {"LX=web@(localhost:1)", true, "LX=web@(127.0.0.1:1,[::1]:1)"},
      {"127.0.0.1:6379,bogus", false, ""},
      {"127.0.0.1:6379,nowhere:1", true, ""},
      {"127.0.0.1:6379,", false, ""},
      {"", false, ""},
      {"@(0:6379)", false, ""},
      {"HN=x@(0:6379", false, ""},
      {"HN=x@()", false, ""},
      {"HN=x@(0:1)@(0:2)", false, ""},
      {"HN=x@(0:1@(0:2))", false, ""},
      {"HN=x@0:1", false, ""},
      {"HN=x@(0:1)x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.resolve ? " resolved" : ""));
    const auto b = ParseBindings(c.text, c.resolve, r.Fn());
    // Bindings that are present have a non-empty text, so an empty want can stand for none.
    EXPECT_EQ(b.has_value(), !c.want.empty());
    EXPECT_EQ(String(b), c.want);
  }
}

TEST(Bindings, ContainsAndEqual) {
  // Parses without resolving, so the lists keep the order in which they are written. That matters
  // for the case with the same two items swapped.
  const auto p = [](std::string_view t) { return ParseBindings(t, false); };
  const std::optional<Bindings> none;
  struct Case {
    std::optional<Bindings> a, b;
    bool contains;
  };
  const Case cases[] = {
      {none, none, true},
      {p("1.1.1.1:1"), none, false},
      {none, p("1.1.1.1:1"), false},
      {p("1.1.1.1:1,2.2.2.2:2"), p("2.2.2.2:2"), true},
      {p("2.2.2.2:2"), p("1.1.1.1:1,2.2.2.2:2"), false},
      {p("1.1.1.1:1,2.2.2.2:2"), p("3.3.3.3:3"), false},
      {p("A@(1.1.1.1:1,2.2.2.2:2)"), p("B@(2.2.2.2:2)"), false},
      {p("A@(1.1.1.1:1,2.2.2.2:2)"), p("2.2.2.2:2"), false},
      {p("1.1.1.1:1,2.2.2.2:2"), p("2.2.2.2:2,1.1.1.1:1"), false},  // same size: text equality
      {p("A@(1.1.1.1:1)"), p("A@(1.1.1.1:1)"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.a) + " contains " + String(c.b));
    EXPECT_EQ(Contains(c.a, c.b), c.contains);
  }
  // Both spellings of the unspecified address become [::]:1 before they are compared.
  EXPECT_TRUE(Equal(p("0:1"), p("[::]:1")));
  EXPECT_FALSE(Equal(p("0:1"), none));
  EXPECT_EQ(String(none), "");
}

}  // namespace
}  // namespace bm::bindings
