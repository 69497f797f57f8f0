// The configuration registry: every option of the program, its value, and
// which source set it.
//
// Usage:
//   Config c;
//   c.Name = "bm-redis-query"; c.EnvPrefix = "BM"; ...
//   c.Init();
//   c.Add(&log_level, "log-level", "Logging level ...");
//   c.sensitive.insert("api-token");
//   if (Status s = c.Parse(); !s.ok()) ...
//
// Sources, highest precedence first: the command line ("cmdline", or "args"
// for a list handed to Parse), environment variables ("environ": <EnvPrefix>_
// followed by the option name in upper case with '_' for '-'), the JSON
// configuration files of "config-file" ("cfgfile", an earlier file before a
// later one), the parameter store under "parameter-store-prefix" ("awsps"),
// and whatever the caller applies later with SetMultipleWithSource (the API:
// "api"). An option keeps the value of the first source that set it; options
// that no source set keep their registered default and have no source.
//
// Options whose names are in `sensitive` never show their values in the text
// listing or in errors; CurrentConfig flags them.
//
// Registration and parsing run on the start-up thread before any other thread
// starts; afterwards the registry is only read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/flagset.h"
#include "config/parameter_store.h"
#include "config/value.h"

namespace bm::config {

// Source names.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceApi = "api";

// Shown instead of the value of a sensitive option.
inline constexpr std::string_view kSensitiveValue = "<sensitive>";

struct CurrentOption {
  std::string Value;   // the rendered current value
  std::string Source;  // the source that set it, or empty
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;                  // program name, also the option set's name
  std::string Version;               // program version
  std::string Synopsis;              // printed at the top of the text listing
  std::string ConfigFile;            // comma-separated configuration file paths
  std::string EnvPrefix;             // environment prefix, without the "_"
  std::string ParameterStorePrefix;  // comma-separated parameter-store paths
  std::string BuildVersion;          // one line describing the build
  bool ConfigFileStrict = true;      // "config-file-strict"

  std::vector<std::string> hidden;  // options left out of the normal listings
  std::set<std::string, std::less<>> sensitive;

  // Creates the option set with the framework options on the first call;
  // every call forgets the recorded sources.
  void Init();

  // Registers an option bound to *variable; its default is the variable's
  // value now. A second name for the same variable is an alias. Creates the
  // option set first if Init has not run.
  template <class T>
  void Add(T* variable, std::string name, std::string help) {
    Options().Var(variable, std::move(name), std::move(help));
  }

  // Reads every source: the process's command line, then the environment,
  // the configuration files and the parameter store. Ends the process with
  // status 0 after printing for "version", "build-version", "help", "h" and
  // "help-json".
  Status Parse();
  // The same with an explicit argument list (source "args").
  Status Parse(const std::vector<std::string>& args);

  // Applies the values of a later source to the options that no source has
  // set yet. Unknown names and bad values are ignored.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // Every registered option, hidden ones included.
  CurrentOptions CurrentConfig() const;

  // The listings, printed to standard output (the ...Text forms return
  // them). The values of sensitive options, and their defaults when not
  // empty, show as "<sensitive>".
  void Usage(bool show_hidden);
  void UsageJSON(bool show_hidden);
  std::string UsageText(bool show_hidden);
  std::string UsageJSONText(bool show_hidden);

  // The source that set an option, or empty.
  std::string Source(std::string_view name) const;
  // Option name -> source, for the options that some source set (an alias
  // shares its option's source).
  std::map<std::string, std::string> sources() const;
  bool IsSensitive(std::string_view name) const;

  // The option set; created on first use.
  FlagSet& Options();

  // Test seams. The environment as NAME=VALUE entries (the process's own
  // when unset) and the parameter-store client maker (the AWS client when
  // unset).
  std::optional<std::vector<std::string>> environment;
  ParameterStoreFactory parameter_store_factory;
  // Where the warnings about ignored settings go (an unknown member of a
  // configuration file, an environment variable whose value does not
  // parse): the log's WARN level when unset.
  std::function<void(const std::string&)> warn;

 private:
  Status ParseFrom(const std::vector<std::string>& args, std::string_view source);
  void Record(const Flag& flag, std::string_view source);
  void RegisterFrameworkOptions();
  // Sets one option by name for a source, unless some source already set it.
  Status SetFromSource(std::string_view name, std::string_view value, std::string_view source);
  Status ReadEnvironment();
  void Warn(const std::string& text) const;
  Status ReadFile(const std::string& path);
  bool IsHidden(std::string_view name) const;
  [[noreturn]] void PrintAndExit(const std::string& text);

  std::unique_ptr<FlagSet> options_;
  std::unique_ptr<ParameterStore> parameter_store_;
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

}  // namespace bm::config
