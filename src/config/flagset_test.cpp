/*
 * Checks option parsing by its visible results: the bound variables, the leftover arguments, the
 * set marks and the exact error texts. A table drives most of the parsing cases, each against a
 * new Fixture whose variables are rendered into one string, so a change to an unrelated option
 * also shows up. Further tests cover masking of secret values, setting by name, two names for one
 * variable, and the faults raised by bad registrations.
 */
#include "config/flagset.h"

#include <gtest/gtest.h>

#include "base/fault.h"

namespace bm::config {
namespace {

// The option set of the table below: every kind, each at a known default.
struct Fixture {
  // These initial values run before the constructor body, so they are what registration records as
  // default texts. kDefaults spells them out and must change with them.
  bool b = false;
  int64_t i = 5;
  std::string s = "def";
  uint64_t u = 0;
  Duration d{};
  double f = 0;
  StringSlice list{"uuid"};
  FlagSet fs{"t"};

  // The options are bound to the addresses of this object's own members, so a Fixture must stay
  // where it was built. FlagSet's deleted copy constructor already keeps it from being copied.
  Fixture() {
    fs.Var(&b, "b", "");
    fs.Var(&i, "i", "");
    fs.Var(&s, "s", "");
    fs.Var(&u, "u", "");
    fs.Var(&d, "d", "");
    fs.Var(&f, "f", "");
    fs.Var(&list, "list", "");
  }
  // Renders all seven variables in a fixed order. The duration and the double go through their
  // option's own String, which is why 1e6 appears as "1e+06" and a zero duration as "0s" in the
  // table.
  std::string State() const {
    return "b=" + std::string(b ? "true" : "false") + " i=" + std::to_string(i) + " s=" + s +
           " u=" + std::to_string(u) + " d=" + fs.Lookup("d")->value().String() +
           " f=" + fs.Lookup("f")->value().String() + " list=" + list.String();
  }
};

// What State returns while no option has changed a variable.
constexpr const char* kDefaults = "b=false i=5 s=def u=0 d=0s f=0 list=uuid";

TEST(FlagSetParse, CommandLineTable) {
  const struct {
    std::vector<std::string> args;
    std::string err;  // empty: success
    std::string state;
    std::vector<std::string> rest;  // checked on success
  } cases[] = {
      {{"-i", "7"}, "", "b=false i=7 s=def u=0 d=0s f=0 list=uuid", {}},
      {{"--i", "7"}, "", "b=false i=7 s=def u=0 d=0s f=0 list=uuid", {}},
      {{"-i=7"}, "", "b=false i=7 s=def u=0 d=0s f=0 list=uuid", {}},
      {{"-i=0x1F", "-u", "0b101"}, "", "b=false i=31 s=def u=5 d=0s f=0 list=uuid", {}},
      {{"-i=1", "-i=2"}, "", "b=false i=2 s=def u=0 d=0s f=0 list=uuid", {}},
      {{"-i", "-3"}, "", "b=false i=-3 s=def u=0 d=0s f=0 list=uuid", {}},
      {{"-b"}, "", "b=true i=5 s=def u=0 d=0s f=0 list=uuid", {}},
      {{"-b=false"}, "", kDefaults, {}},
      {{"-b=T"}, "", "b=true i=5 s=def u=0 d=0s f=0 list=uuid", {}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-b", "false", "-i", "1"}, "", "b=true i=5 s=def u=0 d=0s f=0 list=uuid", {"false", "-i", "1"}},
      {{"-b", "-i", "3"}, "", "b=true i=3 s=def u=0 d=0s f=0 list=uuid", {}},
      {{"-s", "-i"}, "", "b=false i=5 s=-i u=0 d=0s f=0 list=uuid", {}},
      {{"-s="}, "", "b=false i=5 s= u=0 d=0s f=0 list=uuid", {}},
      {{"-s=a=b"}, "", "b=false i=5 s=a=b u=0 d=0s f=0 list=uuid", {}},
      {{"--s", "x", "-d", "1m30s", "-f=1e6", "-list", "a,,b"},
       "",
       "b=false i=5 s=x u=0 d=1m30s f=1e+06 list=a,b",
       {}},
      {{"-", "-i", "1"}, "", kDefaults, {"-", "-i", "1"}},
      {{"--", "-i", "1"}, "", kDefaults, {"-i", "1"}},
      {{"--"}, "", kDefaults, {}},
      {{"a", "-i", "1"}, "", kDefaults, {"a", "-i", "1"}},
      {{""}, "", kDefaults, {""}},
      {{}, "", kDefaults, {}},

      {{"-x"}, "flag provided but not defined: -x", kDefaults, {}},
      {{"--x=secret"}, "flag provided but not defined: -x", kDefaults, {}},
      {{"-i", "08"}, "invalid value \"08\" for flag -i: parse error", kDefaults, {}},
      {{"-i", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -i: value out of range",
       kDefaults,
       {}},
      {{"-i=", "3"}, "invalid value \"\" for flag -i: parse error", kDefaults, {}},
      {{"-u", "+1"}, "invalid value \"+1\" for flag -u: parse error", kDefaults, {}},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error", kDefaults, {}},
      {{"-f", "1e400"}, "invalid value \"1e400\" for flag -f: value out of range", kDefaults, {}},
      {{"-list="}, "invalid value \"\" for flag -list: empty list", kDefaults, {}},
      {{"-s", "x\ty"}, "", "b=false i=5 s=x\ty u=0 d=0s f=0 list=uuid", {}},
      {{"-i", "x\ty"}, "invalid value \"x\\ty\" for flag -i: parse error", kDefaults, {}},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", kDefaults, {}},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error", kDefaults, {}},
      {{"-i"}, "flag needs an argument: -i", kDefaults, {}},
      {{"-s"}, "flag needs an argument: -s", kDefaults, {}},
      {{"---x"}, "bad flag syntax: ---x", kDefaults, {}},
      // The text after '=' may be a secret and is never echoed.
      {{"---x=secret"}, "bad flag syntax: ---x", kDefaults, {}},
      {{"-=x"}, "bad flag syntax: -", kDefaults, {}},
      {{"--=secret"}, "bad flag syntax: --", kDefaults, {}},
  };
  // A new Fixture for each case keeps assignments and set marks from leaking into the next one.
  for (const auto& c : cases) {
    Fixture fx;
    std::string where;
    // The brackets make empty arguments visible in failure messages: {""} prints as "[]", while no
    // arguments print as nothing.
    for (const auto& a : c.args) where += "[" + a + "]";
    Status st = fx.fs.Parse(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(st.ok()) << where << ": " << st.error().message();
      // Checked only on success, since Parse fills in the leftover arguments as its last step.
      EXPECT_EQ(fx.fs.Args(), c.rest) << where;
    } else {
      ASSERT_FALSE(st.ok()) << where;
      EXPECT_EQ(st.error().message(), c.err) << where;
    }
    // Compared after failures as well: in the error cases the rejected value must leave its
    // variable at the default.
    EXPECT_EQ(fx.State(), c.state) << where;
  }
}

// The option -s is assigned twice, first with an empty text and then with "x". It must appear once
// and ahead of -i, because its place comes from the first assignment.
TEST(FlagSetParse, MarksSetOptionsAndListsThemOnce) {
  Fixture fx;
  ASSERT_TRUE(fx.fs.Parse({"-s=", "-i", "1", "-s", "x"}).ok());
  EXPECT_TRUE(fx.fs.IsSet("s"));
  EXPECT_TRUE(fx.fs.IsSet("i"));
  EXPECT_FALSE(fx.fs.IsSet("b"));
  ASSERT_EQ(fx.fs.ParsedFlags().size(), 2u);
  EXPECT_EQ(fx.fs.ParsedFlags()[0]->name, "s");
  EXPECT_EQ(fx.fs.ParsedFlags()[1]->name, "i");
}

TEST(FlagSetParse, SensitiveValuesAreNotEchoed) {
  Fixture fx;
  // Only i and b count as secret, one for each of the two error texts that echo a value. The
  // option u is left out to show that ordinary values are still quoted.
  auto secret = [](std::string_view name) { return name == "i" || name == "b"; };
  EXPECT_EQ(fx.fs.Parse({"-i", "hunter2"}, secret).error().message(),
            "invalid value \"<sensitive>\" for flag -i: parse error");
  EXPECT_EQ(fx.fs.Parse({"-b=hunter2"}, secret).error().message(),
            "invalid boolean value \"<sensitive>\" for -b: parse error");
  EXPECT_EQ(fx.fs.Parse({"-u", "hunter2"}, secret).error().message(),
            "invalid value \"hunter2\" for flag -u: parse error");
}

TEST(FlagSetSet, ByName) {
  Fixture fx;
  EXPECT_EQ(fx.fs.Set("nope", "1").error().message(), "no such flag -nope");
  // Set hands back the value's own error, without the "invalid value ... for flag" text that Parse
  // puts around it.
  EXPECT_EQ(fx.fs.Set("i", "x").error().message(), "parse error");
  EXPECT_FALSE(fx.fs.IsSet("i")) << "a failed set does not count as set";
  EXPECT_EQ(fx.i, 5);
  ASSERT_TRUE(fx.fs.Set("i", "9").ok());
  EXPECT_TRUE(fx.fs.IsSet("i"));
  EXPECT_EQ(fx.i, 9);
}

// Four names cover two variables here, so whatever is done through one name of a pair must be
// visible through the other.
TEST(FlagSet, TwoNamesForOneVariableShareValueAndSetState) {
  StringSlice deny{"uuid"};
  bool help = false;
  FlagSet fs("t");
  fs.Var(&deny, "tag-denylist", "List of comma separated tags to be ignored");
  fs.Var(&deny, "tag-blacklist", "DEPRECATED");
  fs.Var(&help, "help", "Show this usage message");
  fs.Var(&help, "h", "Show this usage message");

  // Uses the second name of each pair; the checks below then ask mostly about the first.
  ASSERT_TRUE(fs.Parse({"-h", "-tag-blacklist=a,b"}).ok());
  EXPECT_TRUE(help);
  EXPECT_TRUE(fs.IsSet("help"));
  EXPECT_TRUE(fs.IsSet("tag-denylist"));
  EXPECT_EQ(fs.Lookup("tag-denylist")->value().String(), "a,b");
  // The default text was captured at registration, so it stays "uuid" although the shared value
  // now reads "a,b".
  EXPECT_EQ(fs.Lookup("tag-blacklist")->def_value, "uuid");
  EXPECT_EQ(fs.Lookup("tag-denylist")->binding, fs.Lookup("tag-blacklist")->binding);
  // Counts bindings that were assigned, not the four registered names.
  EXPECT_EQ(fs.ParsedFlags().size(), 2u);

  std::vector<std::string> names;
  for (const Flag* f : fs.Sorted()) names.push_back(f->name);
  // Name order, not registration order: "h" was registered last but comes first, as a prefix of
  // "help".
  EXPECT_EQ(names, (std::vector<std::string>{"h", "help", "tag-blacklist", "tag-denylist"}));
}

TEST(FlagSet, RegistrationFaults) {
  int a = 0;
  long b = 0;
  FlagSet fs("prog");
  fs.Var(&a, "a", "");
  // The name is checked before any binding is made, so this failure leaves b unbound and the set
  // usable for the calls below.
  EXPECT_THROW(fs.Var(&b, "a", ""), Fault);
  // Repeats the call to read the message, which EXPECT_THROW does not give access to. It must
  // begin with the name of the set, "prog".
  try {
    fs.Var(&b, "a", "");
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "prog flag redefined: a");
  }
  EXPECT_THROW(fs.Var(&b, "-b", ""), Fault);
  EXPECT_THROW(fs.Var(&b, "b=1", ""), Fault);
  // The same address seen as another type is not an alias.
  EXPECT_THROW(fs.Var(reinterpret_cast<unsigned*>(&a), "c", ""), Fault);
}

}  // namespace
}  // namespace bm::config
