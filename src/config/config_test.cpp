/*
 * Checks Config from outside: each test prepares sources, calls Parse and compares the bound
 * variables, the recorded sources, and the errors or warnings. The ConfigTest fixture registers a
 * fixed set of options and replaces the process environment with an empty list, while files go to
 * a temporary directory and parameters come from FakeStore. Table tests build a new Config for
 * each case, because an option that was set once would block the next case. Parses that end the
 * process run in a child, through ConfigExitTest.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "testsupport/temp_dir.h"

namespace bm::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Answers every path from a fixed table and remembers what was asked.
class FakeStore final : public ParameterStore {
 public:
  // Keys must match the requested path exactly, with its final slash: a prefix "/p" is looked up
  // as "/p/".
  std::map<std::string, std::vector<StoredParameter>> by_path;
  std::map<std::string, std::string> fail_path;  // path -> error text
  // Points at a vector owned by the test, so copies of the store all report into the same list.
  // The vector must outlive them.
  std::vector<std::string>* requested = nullptr;

  Result<std::vector<StoredParameter>> GetParametersByPath(std::string_view path) override {
    if (requested) requested->emplace_back(path);
    // A failure entry takes precedence over parameters stored under the same path.
    if (auto it = fail_path.find(std::string(path)); it != fail_path.end()) return Err(it->second);
    auto it = by_path.find(std::string(path));
    // A path without an entry answers an empty list, not an error, so a prefix with no parameters
    // is a success.
    if (it == by_path.end()) return std::vector<StoredParameter>{};
    return it->second;
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    c_.Name = "prog";
    c_.Version = "1.2.3";
    c_.Synopsis = "a test program";
    c_.EnvPrefix = "BM";
    c_.BuildVersion = "built today";
    // An empty list, not an unset optional: with the optional unset, Config would read the
    // variables of the process running the tests.
    c_.environment = std::vector<std::string>{};
    c_.Init();
    c_.Add(&a_, "a", "option a");
    c_.Add(&b_, "b", "option b");
    c_.Add(&cc_, "c", "option c");
    c_.Add(&d_, "d", "option d");
    c_.Add(&e_, "e", "option e");
    c_.Add(&f_, "f", "option f");
    c_.Add(&n_, "num", "a number");
    c_.Add(&big_, "big", "an unsigned number");
    c_.Add(&list_, "list", "a list");
    // The same variable as "list", so the two names share one value, one set mark and one source.
    c_.Add(&list_, "old-list", "DEPRECATED");
    c_.Add(&token_, "api-token", "The token");
    c_.Add(&flag_, "flag", "a boolean");
    c_.Add(&log_level_, "log-level", "Logging level");
    // Just the old name is hidden; "list" stays in the normal listing.
    c_.hidden.push_back("old-list");
    c_.sensitive.insert("api-token");
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the path is returned. Writing the same name again replaces the file.
    std::ofstream(path) << content;
    return path;
  }

  // Installs a fake store; returns the list of requested paths.
  std::vector<std::string>* UseStore(FakeStore store) {
    // The store was taken by value, so what a test adds to its own copy after the call does not
    // reach the parser. Sharing it lets the factory be copied, as std::function requires.
    auto shared = std::make_shared<FakeStore>(std::move(store));
    shared->requested = &requested_;
    c_.parameter_store_factory = [shared]() -> Result<std::unique_ptr<ParameterStore>> {
      // Parse takes ownership of the client it is given, so each call of the factory makes a new
      // copy.
      return std::unique_ptr<ParameterStore>(std::make_unique<FakeStore>(*shared));
    };
    return &requested_;
  }

  testsupport::TempDir tmp_{"bm_config_test"};
  std::string dir_;
  Config c_;
  // The common text "dflt" shows that no source reached an option. g_ is registered only by the
  // test that needs it.
  std::string a_ = "dflt", b_ = "dflt", cc_ = "dflt", d_ = "dflt", e_ = "dflt", f_ = "dflt", g_ = "dflt";
  int64_t n_ = 0;
  uint64_t big_ = 0;
  StringSlice list_{"uuid"};
  std::string token_;
  bool flag_ = false;
  int64_t log_level_ = 4;
  std::vector<std::string> requested_;
};

// Each of the options a to f is won by a different step of the order, and g is given by no source.
// For example b appears in the environment, both files and the store, and must end as "env".
TEST_F(ConfigTest, PrecedenceAndProvenanceAcrossSources) {
  c_.Add(&g_, "g", "option g");
  const std::string f1 = Write("a.conf", R"({"a": "file1", "b": "file1", "c": "file1", "log-level": 5})");
  const std::string f2 = Write("b.conf", R"({"a": "file2", "b": "file2", "c": "file2", "d": "file2",
                                            "log-level": 6})");
  c_.ConfigFile = f1 + "," + f2;
  c_.ParameterStorePrefix = "/bm/redis";
  FakeStore store;
  // The store offers a to e but not f, which leaves f for the API values applied after Parse.
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    store.by_path["/bm/redis/"].push_back({std::string("/bm/redis/") + name, "ps"});
  }
  UseStore(store);
  c_.environment = std::vector<std::string>{"BM_A=env", "BM_B=env", "PATH=/bin"};

  ASSERT_TRUE(c_.Parse({"-a=cmd"}).ok());
  // Two entries cannot be applied: "nope" names no option and "x" is not a number. Neither may
  // disturb the others.
  c_.SetMultipleWithSource("api", {{"a", "api"}, {"e", "api"}, {"f", "api"}, {"nope", "x"}, {"num", "x"}});

  EXPECT_EQ(a_, "cmd");
  EXPECT_EQ(b_, "env");
  EXPECT_EQ(cc_, "file1");
  EXPECT_EQ(d_, "file2");
  EXPECT_EQ(e_, "ps");
  EXPECT_EQ(f_, "api");
  EXPECT_EQ(g_, "dflt");
  EXPECT_EQ(log_level_, 5) << "an earlier file wins over a later one";
  EXPECT_EQ(n_, 0) << "a bad value from the API is ignored";

  // The command line shows as "args" because a list was handed to Parse. config-file is missing
  // here since its value was stored directly in the member, as a default.
  const std::map<std::string, std::string> want_sources = {
      {"a", "args"},  {"b", "environ"}, {"c", "cfgfile"},        {"d", "cfgfile"},
      {"e", "awsps"}, {"f", "api"},     {"log-level", "cfgfile"}};
  EXPECT_EQ(c_.sources(), want_sources);
  EXPECT_EQ(c_.Source("g"), "");
  // The configured prefix has no final slash. The request has one, and is made once.
  EXPECT_EQ(requested_, (std::vector<std::string>{"/bm/redis/"}));

  const CurrentOptions cur = c_.CurrentConfig();
  EXPECT_EQ(cur.at("a").Value, "cmd");
  EXPECT_EQ(cur.at("a").Source, "args");
  EXPECT_EQ(cur.at("g").Source, "");
  EXPECT_EQ(cur.at("old-list").Value, "uuid") << "hidden options are reported too";
  EXPECT_EQ(cur.at("config-file").Value, f1 + "," + f2);
  EXPECT_EQ(cur.count("h"), 1u);
}

// An empty value on the command line is a decision too: neither the environment nor the API may
// replace it, although Source reports nothing.
TEST_F(ConfigTest, EmptyCommandLineValueIsSetButHasNoSource) {
  c_.environment = std::vector<std::string>{"BM_A=env"};
  ASSERT_TRUE(c_.Parse({"-a="}).ok());
  EXPECT_EQ(a_, "");
  EXPECT_EQ(c_.Source("a"), "");
  c_.SetMultipleWithSource("api", {{"a", "api"}});
  EXPECT_EQ(a_, "");
}

TEST_F(ConfigTest, Environment) {
  // Entries that must have no effect: BMX_B lacks the underscore after the prefix, bm_c has the
  // wrong case, __BM_SUPERVISOR does not start with the prefix, BM_D has no '=', and BM_FOO_BAR
  // and BM_TAG name no option.
  c_.environment = std::vector<std::string>{
      "BM_LOG_LEVEL=6",    "BM_FOO_BAR=1", "BM_NUM=not-a-number", "BM_API_TOKEN=a=b", "BMX_B=no", "bm_c=no",
      "__BM_SUPERVISOR=1", "BM_D",         "BM_OLD_LIST=x,,y",    "BM_TAG=",          "BM_E="};
  ASSERT_TRUE(c_.Parse({}).ok());
  EXPECT_EQ(log_level_, 6);
  EXPECT_EQ(n_, 0);
  EXPECT_EQ(token_, "a=b") << "the value is everything after the first '='";
  EXPECT_EQ(b_, "dflt");
  EXPECT_EQ(cc_, "dflt");
  EXPECT_EQ(d_, "dflt");
  // An empty value from the environment is applied and, unlike one from the command line, keeps
  // its source, as the list below shows.
  EXPECT_EQ(e_, "");
  EXPECT_EQ(list_.items(), (std::vector<std::string>{"x", "y"}));
  const std::map<std::string, std::string> want = {{"log-level", "environ"},
                                                   {"api-token", "environ"},
                                                   {"old-list", "environ"},
                                                   {"list", "environ"},
                                                   {"e", "environ"}};
  EXPECT_EQ(c_.sources(), want) << "an alias shares its option's source";
}

// The prefix is checked before any argument is parsed, so the error appears even with nothing else
// given.
TEST_F(ConfigTest, EnvironmentPrefixWithEqualsSign) {
  c_.EnvPrefix = "B=M";
  EXPECT_EQ(c_.Parse({}).error().message(), "invalid character in environment prefix: '='");
}

// The environment uses the old name and the file the new one. Since both lead to one binding, the
// file finds the option already set and loses.
TEST_F(ConfigTest, AliasesShareSetStateAcrossSources) {
  c_.environment = std::vector<std::string>{"BM_OLD_LIST=from-env"};
  c_.ConfigFile = Write("x.conf", R"({"list": "from-file"})");
  ASSERT_TRUE(c_.Parse({}).ok());
  EXPECT_EQ(list_.String(), "from-env");
  EXPECT_EQ(c_.Source("list"), "environ");
  EXPECT_EQ(c_.Source("old-list"), "environ");
}

TEST_F(ConfigTest, ConfigFileValues) {
  // The value of "big" is the largest 64-bit unsigned number, which a double cannot hold exactly,
  // so the digits must reach the option as text. The array and the object belong to unknown names
  // and so cause a warning, not an error.
  c_.ConfigFile = Write("x.conf", R"({
    "num": 2000000, "big": 18446744073709551615, "list": "x,,y", "flag": true,
    "a": null, "unknown": [1, 2], "other": {"k": 1}, "b": 1.5
  })");
  ASSERT_TRUE(c_.Parse({}).ok());
  EXPECT_EQ(n_, 2000000);
  EXPECT_EQ(big_, 18446744073709551615u);
  EXPECT_EQ(list_.items(), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(flag_);
  EXPECT_EQ(a_, "dflt") << "a null member is skipped";
  EXPECT_EQ(c_.Source("a"), "");
  // A string option takes the number as it was written in the file.
  EXPECT_EQ(b_, "1.5");
  EXPECT_EQ(c_.Source("num"), "cfgfile");

  // A second Config is needed because "num" is already set in the first. It also shows that Add
  // works without Init, and that a number in quotes is read like a bare one.
  Config c2;
  int64_t n = 0;
  c2.environment = std::vector<std::string>{};
  c2.Add(&n, "num", "");
  c2.ConfigFile = Write("y.conf", R"({"num": "2000000"})");
  ASSERT_TRUE(c2.Parse({}).ok());
  EXPECT_EQ(n, 2000000);
}

TEST_F(ConfigTest, ConfigFileErrors) {
  const struct {
    std::string content;
    std::string err;  // appended to "<path>: "
  } cases[] = {
      {R"({"list": ""})", "invalid value \"\" for option list: empty list"},
      {R"({"num": 2.5})", "invalid value \"2.5\" for option num: parse error"},
      {R"({"num": 99999999999999999999})",
       "invalid value \"99999999999999999999\" for option num: value out of range"},
      {R"({"list": ["a", "b"]})", "invalid value for option list: not a string, number or boolean"},
      {R"({"api-token": {"x": 1}})", "invalid value for option api-token: not a string, number or boolean"},
      {R"({"flag": "s3cret"})", "invalid value \"s3cret\" for option flag: parse error"},
      {"{\"a\": \"x\",\n\"b\" 1}", "invalid JSON at line 2, column 5"},
      {"[]", "not a JSON object"},
      {"", "invalid JSON at line 1, column 1"},
  };
  for (const auto& c : cases) {
    // Members read before a failing one stay applied, so each case starts from unset options.
    Config cfg;
    int64_t n = 0;
    bool flag = false;
    std::string a, b, token;
    StringSlice list;
    cfg.environment = std::vector<std::string>{};
    cfg.Add(&n, "num", "");
    cfg.Add(&flag, "flag", "");
    cfg.Add(&a, "a", "");
    cfg.Add(&b, "b", "");
    cfg.Add(&list, "list", "");
    cfg.Add(&token, "api-token", "");
    const std::string path = Write("bad.conf", c.content);
    cfg.ConfigFile = path;  // the default: strictness does not matter here
    Status st = cfg.Parse({});
    ASSERT_FALSE(st.ok()) << c.content;
    EXPECT_EQ(st.error().message(), path + ": " + c.err) << c.content;
  }
}

TEST_F(ConfigTest, SensitiveValueInABadFileIsNotEchoed) {
  // A boolean is used because its parser can refuse the text; a string option would accept it and
  // no error would be produced.
  bool secret_flag = false;
  c_.Add(&secret_flag, "secret-flag", "");
  c_.sensitive.insert("secret-flag");
  c_.ConfigFile = Write("x.conf", R"({"secret-flag": "hunter2"})");
  Status st = c_.Parse({});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), Not(HasSubstr("hunter2")));
  // The error still has its usual form, with the placeholder between the quotes where the value
  // would be.
  EXPECT_THAT(st.error().message(), HasSubstr("\"<sensitive>\""));
}

// Settings that are ignored say so, once each, naming the variable or the
// file and member, and never the value.
TEST_F(ConfigTest, IgnoredSettingsAreWarnedAbout) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string file;  // the configuration file's text, if any
    std::vector<std::string> args;
    std::vector<std::string> want;  // the warnings, with {file} for the file's path
    // The value of num after the parse; 0, its default, means that nothing valid was given for it.
    int64_t want_num = 0;
  };
  // The last two cases must stay silent. A variable that names no option may belong to another
  // program, and a bad value for an option the command line has set is never parsed.
  const std::vector<Case> cases = {
      {"a typo in the file",
       {},
       R"({"api_token": "s3cret", "bindings": "x", "a": "ok"})",
       {},
       {"configuration file {file}: unknown option \"api_token\" is ignored",
        "configuration file {file}: unknown option \"bindings\" is ignored"}},

      {"a bad environment value",
       {"BM_NUM=abc", "BM_LOG_LEVEL=-5x", "BM_A=fine"},
       "",
       {},
       {"environment variable BM_LOG_LEVEL: the value for option log-level does not parse and is ignored",
        "environment variable BM_NUM: the value for option num does not parse and is ignored"}},
      {"an empty list",
       {"BM_LIST="},
       "",
       {},
       {"environment variable BM_LIST: the value for option list does not parse and is ignored"}},
      {"variables of other programs and good ones", {"BM_FOO_BAR=1", "BM_NUM=7", "PATH=/bin"}, "", {}, {}, 7},
      {"a bad value the command line overrides", {"BM_NUM=abc"}, "", {"-num=3"}, {}, 3},
  };
  for (const Case& c : cases) {
    Config cfg;
    std::string a, token;
    int64_t num = 0, level = 0;
    StringSlice list{"uuid"};
    cfg.Name = "prog";
    cfg.EnvPrefix = "BM";
    cfg.environment = c.env;
    cfg.Add(&a, "a", "");
    cfg.Add(&num, "num", "");
    cfg.Add(&level, "log-level", "");
    cfg.Add(&token, "api-token", "");
    cfg.Add(&list, "list", "");
    cfg.sensitive.insert("api-token");
    // Without a text the path leads to a file that does not exist. It is a default path, not a
    // named one, so it is skipped without a warning.
    const std::string path = c.file.empty() ? dir_ + "/none.conf" : Write("w.conf", c.file);
    cfg.ConfigFile = path;
    std::vector<std::string> got;
    cfg.warn = [&got](const std::string& w) { got.push_back(w); };
    ASSERT_TRUE(cfg.Parse(c.args).ok()) << c.what;
    // Warnings come in the order of the environment entries, here BM_NUM before BM_LOG_LEVEL, so
    // they are sorted to match the expected lists, which are written in sorted order.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (std::string w : c.want) {
      // 6 is the length of "{file}"; the real path is known only at run time.
      if (const size_t at = w.find("{file}"); at != std::string::npos) w.replace(at, 6, path);
      want.push_back(w);
    }
    EXPECT_EQ(got, want) << c.what;
    for (const std::string& w : got) EXPECT_THAT(w, Not(HasSubstr("s3cret"))) << c.what;
    // What was ignored did not change anything.
    EXPECT_EQ(num, c.want_num) << c.what;
  }
}

// Whether an unusable file is an error depends on two things: a source must have named the list,
// and strict mode must be on. The cases vary both, and the kind of file as well.
TEST_F(ConfigTest, StrictMode) {
  const std::string good = Write("good.conf", R"({"a": "good"})");
  const std::string missing = dir_ + "/missing.conf";
  const std::string directory = dir_;
  const std::string fifo = dir_ + "/fifo.conf";
  // Nothing ever writes to this FIFO, so a blocking open would hang the test instead of failing
  // it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A JSON object padded with blanks to the size limit, and one byte more.
  auto padded = [&](const std::string& name, size_t size) {
    std::string text = R"({"a": "big"})";
    // Blanks after the closing brace are valid JSON, so the size alone decides. 16u << 20 is
    // 16777216 bytes, the largest size accepted, and one more byte is refused.
    text.resize(size, ' ');
    return Write(name, text);
  };
  const std::string largest = padded("largest.conf", 16u << 20);
  const std::string large = padded("large.conf", (16u << 20) + 1);
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Stored in ConfigFile before Parse, which makes these paths defaults without a source. An
    // empty "-config-file=" replaces them, so the missing file of that case is never opened.
    std::string default_files;
    std::string err;  // empty: success
  } cases[] = {
      {"missing default file", {}, {}, missing + "," + good, ""},
      {"missing named file",
       {"-config-file=" + missing + "," + good},
       {},
       "",
       "open " + missing + ": no such file or directory"},
      {"named through the environment",
       {},
       {"BM_CONFIG_FILE=" + missing},
       "",
       "open " + missing + ": no such file or directory"},
      {"strict off", {"-config-file-strict=false", "-config-file", missing + "," + good}, {}, "", ""},
      {"strict off through the environment", {"-config-file", missing}, {"BM_CONFIG_FILE_STRICT=0"}, "", ""},
      {"named empty list", {"-config-file="}, {}, missing, ""},
      {"stray commas", {"-config-file=," + good + ","}, {}, "", ""},
      {"a named directory is refused",
       {"-config-file=" + directory + "," + good},
       {},
       "",
       "read " + directory + ": not a regular file"},
      {"a default directory is skipped", {}, {}, directory + "," + good, ""},
      {"a named device is refused", {"-config-file=/dev/zero"}, {}, "", "read /dev/zero: not a regular file"},
      {"a default device is skipped", {}, {}, "/dev/zero," + good, ""},
      {"a named FIFO is refused without waiting for a writer",
       {"-config-file=" + fifo},
       {},
       "",
       "read " + fifo + ": not a regular file"},
      {"a named file over 16 MiB is refused",
       {"-config-file=" + large},
       {},
       "",
       "read " + large + ": larger than 16777216 bytes"},
      {"a file of 16 MiB is read", {"-config-file=" + largest}, {}, "", ""},
  };
  for (const auto& c : cases) {
    // The values set by one case would block those of the next, so nothing is shared between them.
    Config cfg;
    std::string a = "dflt";
    cfg.Name = "prog";
    cfg.EnvPrefix = "BM";
    cfg.ConfigFile = c.default_files;
    cfg.environment = c.env;
    cfg.Add(&a, "a", "");
    Status st = cfg.Parse(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
}

TEST_F(ConfigTest, UnreadableFileIsAnErrorOnlyWhenNamedUnderStrictMode) {
  // Root is not held back by permission bits, so the open would succeed and the test would prove
  // nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string locked = Write("locked.conf", R"({"a": "x"})");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  c_.ConfigFile = locked;
  // The same path is first a default and then named by an argument; only the second parse may
  // fail.
  EXPECT_TRUE(c_.Parse({}).ok());
  EXPECT_EQ(c_.Parse({"-config-file", locked}).error().message(), "open " + locked + ": permission denied");
}

TEST_F(ConfigTest, CommandLineErrorsAreReturnedAndMaskSecrets) {
  EXPECT_EQ(c_.Parse({"-nope"}).error().message(), "flag provided but not defined: -nope");
  // Command-line errors say "flag" where errors from a file say "option".
  EXPECT_EQ(c_.Parse({"-num", "x"}).error().message(), "invalid value \"x\" for flag -num: parse error");
  // A boolean again, so that the value is refused and the message has something to mask.
  bool secret = false;
  c_.Add(&secret, "secret-switch", "");
  c_.sensitive.insert("secret-switch");
  EXPECT_EQ(c_.Parse({"-secret-switch=hunter2"}).error().message(),
            "invalid boolean value \"<sensitive>\" for -secret-switch: parse error");
  // The token is accepted and the next argument fails. The message quotes the bad name without the
  // text after its '='.
  EXPECT_EQ(c_.Parse({"--api-token=hunter2", "---x=hunter2"}).error().message(), "bad flag syntax: ---x");
}

TEST_F(ConfigTest, ParameterStore) {
  FakeStore store;
  // Names are cut down to what follows the path. The first two entries have nothing left and are
  // dropped, while "/elsewhere/b" lies outside the path, keeps its whole name and so does not set
  // option b.
  store.by_path["/p1/"] = {
      {"/p1/", "equal to the path"}, {"/p1", "shorter"},          {"/p1/a", "p1"},
      {"/p1/num", "not-a-number"},   {"/p1/unknown-option", "x"}, {"/elsewhere/b", "whole name"},
  };
  store.by_path["/p2/"] = {{"/p2/a", "p2"}, {"/p2/c", "p2"}};
  UseStore(store);
  // The prefixes come from the file, which works because the files are read before the client is
  // made. The empty piece is skipped, and "/p2/" does not get a second slash.
  c_.ConfigFile = Write("x.conf", R"({"parameter-store-prefix": "/p1,,/p2/", "d": "file"})");
  store.by_path["/p2/"].push_back({"/p2/d", "p2"});

  ASSERT_TRUE(c_.Parse({}).ok());
  EXPECT_EQ(requested_, (std::vector<std::string>{"/p1/", "/p2/"}));
  EXPECT_EQ(a_, "p1") << "an earlier prefix wins";
  EXPECT_EQ(cc_, "p2");
  EXPECT_EQ(b_, "dflt");
  EXPECT_EQ(d_, "file");
  // A stored value that does not parse is ignored: the option keeps its default and has no source.
  EXPECT_EQ(n_, 0);
  EXPECT_EQ(c_.Source("a"), "awsps");
  EXPECT_EQ(c_.Source("num"), "");
  EXPECT_EQ(c_.Source("parameter-store-prefix"), "cfgfile");

  // Called directly, the reader also returns names that match no option; leaving those out is the
  // work of the parser.
  auto keys = ReadParameterStore(*std::make_unique<FakeStore>(store), "/p1");
  ASSERT_TRUE(keys.ok());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "p1"}, {"num", "not-a-number"}, {"unknown-option", "x"}, {"/elsewhere/b", "whole name"}};
  EXPECT_EQ(*keys, want);
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  {
    FakeStore store;
    // The first prefix answers an empty list and the second fails. One failing prefix is enough to
    // fail the whole parse, with the store's own message.
    store.fail_path["/p2/"] = "AccessDeniedException: no";
    UseStore(store);
    c_.ParameterStorePrefix = "/p1,/p2";
    EXPECT_EQ(c_.Parse({}).error().message(), "AccessDeniedException: no");
  }
  c_.parameter_store_factory = []() -> Result<std::unique_ptr<ParameterStore>> {
    return Err("MissingRegion: could not find region configuration");
  };
  EXPECT_EQ(c_.Parse({}).error().message(), "MissingRegion: could not find region configuration");
  c_.parameter_store_factory = []() -> Result<std::unique_ptr<ParameterStore>> {
    // A factory can succeed and still hand over a null pointer, which has an error of its own.
    return std::unique_ptr<ParameterStore>();
  };
  EXPECT_EQ(c_.Parse({}).error().message(), "failed to create ssm client");

  bool called = false;
  c_.parameter_store_factory = [&called]() -> Result<std::unique_ptr<ParameterStore>> {
    called = true;
    return Err("unexpected");
  };
  c_.ParameterStorePrefix = "";
  EXPECT_TRUE(c_.Parse({}).ok());
  EXPECT_FALSE(called) << "no client without prefixes";
}

// Listing of the fixture's options with a few set.
constexpr const char* kListing =
    "prog is a test program\n"
    "\n"
    "  -a=\"dflt\"                    option a\n"
    "  -a-much-longer-option-name=\"x\"\n"
    "                               wraps\n"
    "  -api-token=\"\"                The token\n"
    "  -b=\"dflt\"                    option b\n"
    "  -big=\"0\"                     an unsigned number\n"
    "  -c=\"dflt\"                    option c\n"
    "  -config-file=\"\"              Read configuration from this array of files\n"
    "  -config-file-strict=\"true\"   Return an error if any of config-file files don't exist or can't be "
    "read from\n"
    "  -d=\"dflt\"                    option d\n"
    "  -e=\"dflt\"                    option e\n"
    "  -f=\"dflt\"                    option f\n"
    "  -flag=\"false\"                a boolean\n"
    "  -help=\"false\"                Show this usage message\n"
    "  -help-json=\"false\"           Show this usage message as JSON\n"
    "  -list=\"uuid\"                 a list\n"
    "  -log-level=\"4\"               Logging level\n"
    "  -num=\"0\"                     a number\n"
    "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
    "  -version=\"false\"             Show version and exit\n"
    "\n"
    "  Flag                         Current value\n"
    "--------------------------------------------\n"
    "  -a                           \"x\\ty\"\n"
    "  -a-much-longer-option-name   \"x\"\n"
    "  -api-token                   \"<sensitive>\"\n"
    "  -b                           \"dflt\"\n"
    "  -big                         \"0\"\n"
    "  -c                           \"dflt\"\n"
    "  -config-file                 \"\"\n"
    "  -config-file-strict          \"true\"\n"
    "  -d                           \"dflt\"\n"
    "  -e                           \"dflt\"\n"
    "  -f                           \"dflt\"\n"
    "  -flag                        \"false\"\n"
    "  -help                        \"false\"\n"
    "  -help-json                   \"false\"\n"
    "  -list                        \"a,b\"\n"
    "  -log-level                   \"6\"\n"
    "  -num                         \"0\"\n"
    "  -parameter-store-prefix      \"\"\n"
    "  -version                     \"false\"\n";

TEST_F(ConfigTest, TextListing) {
  std::string longer = "x";
  c_.Add(&longer, "a-much-longer-option-name", "wraps");
  // The tab in the value of "a" must appear in the listing as an escape, and "a,b" replaces the
  // default list instead of adding to it.
  ASSERT_TRUE(c_.Parse({"-a", "x\ty", "-list=a,b", "-log-level=6", "-api-token=hunter2"}).ok());
  const std::string text = c_.UsageText(false);
  // The upper part of the listing shows the defaults and the lower part the current values, so "a"
  // is "dflt" above and "x\ty" below.
  EXPECT_EQ(text, kListing);
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_EQ(c_.Source("a"), "args") << "printing a listing keeps the sources";

  const std::string all = c_.UsageText(true);
  EXPECT_THAT(all, HasSubstr("  -h=\"false\"                   Show this usage message\n"));
  EXPECT_THAT(all, HasSubstr("  -build-version=\"false\"       Show build version and exit\n"));
  EXPECT_THAT(all, HasSubstr("  -old-list                    \"a,b\"\n"));

  EXPECT_TRUE(c_.CurrentConfig().at("api-token").Sensitive);
  // Masking belongs to the listings. The programmatic view returns the real value together with
  // the flag.
  EXPECT_EQ(c_.CurrentConfig().at("api-token").Value, "hunter2");
  EXPECT_FALSE(c_.CurrentConfig().at("a").Sensitive);
}

TEST_F(ConfigTest, SensitiveDefaultsAndAliasesAreMasked) {
  Config cfg;
  // The secret is in the default here, before any source is read, so the column of defaults has to
  // be masked as well.
  std::string proxy = "http://user:pw@proxy:3128";
  cfg.Add(&proxy, "proxy-uri", "The URI for a proxy");
  cfg.Add(&proxy, "proxy", "DEPRECATED");
  // Only one of the two names is marked; "proxy" must be masked through the variable they share.
  cfg.sensitive.insert("proxy-uri");
  const std::string text = cfg.UsageText(true);
  EXPECT_THAT(text, Not(HasSubstr("pw@")));
  EXPECT_THAT(text, HasSubstr("  -proxy                       \"<sensitive>\"\n"));
  EXPECT_THAT(cfg.UsageJSONText(true), Not(HasSubstr("pw@")));
  EXPECT_TRUE(cfg.CurrentConfig().at("proxy").Sensitive);
}

TEST_F(ConfigTest, JsonListing) {
  Config cfg;
  cfg.Name = "prog";
  cfg.Version = "1.2.3";
  cfg.BuildVersion = "built <today> & \"now\"\u2028";
  // Assigned before the first Add, which creates the option set, so the path becomes the default
  // shown for config-file.
  cfg.ConfigFile = "/etc/x.conf";
  std::string s = "a\tb\x01\xff";
  cfg.Add(&s, "s", "text <b>");
  EXPECT_EQ(
      cfg.UsageJSONText(false),
      "{\"name\":\"prog\",\"version\":\"1.2.3\",\"buildVersion\":\"built <today> & \\\"now\\\"\\u2028\","
      "\"options\":["
      "{\"name\":\"config-file\",\"description\":\"Read configuration from this array of files\","
      "\"default\":\"/etc/x.conf\"},"
      "{\"name\":\"config-file-strict\",\"description\":\"Return an error if any of config-file files "
      "don't exist or can't be read from\",\"default\":\"true\"},"
      "{\"name\":\"help\",\"description\":\"Show this usage message\",\"default\":\"false\"},"
      "{\"name\":\"help-json\",\"description\":\"Show this usage message as JSON\",\"default\":\"false\"},"
      "{\"name\":\"parameter-store-prefix\",\"description\":\"Parameter store prefixes comma separated\","
      "\"default\":\"\"},"
      "{\"name\":\"s\",\"description\":\"text <b>\",\"default\":\"a\\tb\\u0001\\ufffd\"},"
      "{\"name\":\"version\",\"description\":\"Show version and exit\",\"default\":\"false\"}"
      "]}\n");
  cfg.Synopsis = "syn";
  // The full listing adds a scope to the options, "hidden" or "public", which the normal one
  // leaves out. The synopsis appears only when it is not empty.
  const std::string all = cfg.UsageJSONText(true);
  EXPECT_THAT(all,
              HasSubstr("{\"name\":\"prog\",\"version\":\"1.2.3\",\"synopsis\":\"syn\",\"buildVersion\""));
  EXPECT_THAT(all,
              HasSubstr("{\"name\":\"h\",\"description\":\"Show this usage message\",\"default\":\"false\","
                        "\"scope\":\"hidden\"}"));
  EXPECT_THAT(all, HasSubstr("\"default\":\"false\",\"scope\":\"public\"}"));
}

// Runs Parse in a child whose standard output goes to a file; returns what
// it printed. The child must exit with status 0.
class ConfigExitTest : public ConfigTest {
 protected:
  std::string ParseAndCapture(const std::vector<std::string>& args) {
    const std::string out = dir_ + "/stdout";
    // Parse is expected to end the child with status 0. If it returned, the abort would make the
    // check fail. Changes to c_ happen in the child and are lost with it, so a test can call this
    // several times on the same Config.
    EXPECT_EXIT(
        {
          if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::abort();
          (void)c_.Parse(args);
          std::abort();
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ConfigExitTest, VersionAndBuildVersion) {
  EXPECT_EQ(ParseAndCapture({"-version"}), "prog version 1.2.3\n");
  // One or two dashes before the name are accepted.
  EXPECT_EQ(ParseAndCapture({"--build-version"}), "built today\n");
}

// The files and the client set-up come before the version is printed, so these parses return an
// error instead of ending the process and need no child.
TEST_F(ConfigExitTest, VersionFailsOnABrokenFileOrStoreSetup) {
  c_.ConfigFile = Write("broken.conf", "{");
  EXPECT_FALSE(c_.Parse({"-version"}).ok());
  c_.ConfigFile = "";
  c_.ParameterStorePrefix = "/p";
  c_.parameter_store_factory = []() -> Result<std::unique_ptr<ParameterStore>> { return Err("no region"); };
  EXPECT_EQ(c_.Parse({"-version"}).error().message(), "no region");
}

TEST_F(ConfigExitTest, HelpShowsEffectiveValuesFromEverySource) {
  FakeStore store;
  store.by_path["/p/"] = {{"/p/b", "from-store"}};
  UseStore(store);
  c_.ParameterStorePrefix = "/p";
  // The short alias asks for help. Option b comes from the store, the last source Parse reads, so
  // its value appears only if help is printed after that.
  const std::string help = ParseAndCapture({"-h"});
  EXPECT_THAT(help, HasSubstr("prog is a test program\n\n"));
  EXPECT_THAT(help, HasSubstr("  -b                           \"from-store\"\n"));
  EXPECT_THAT(help, Not(HasSubstr("-old-list")));

  // With both requests given, JSON is printed, whatever their order.
  const std::string json = ParseAndCapture({"-help-json", "-help"});
  EXPECT_EQ(json.rfind("{\"name\":\"prog\"", 0), 0u) << json;
  // The child had read b from the store and this Config has not, yet the texts must be equal: the
  // JSON listing carries defaults, not current values.
  EXPECT_EQ(json, c_.UsageJSONText(false));
}

}  // namespace
}  // namespace bm::config
