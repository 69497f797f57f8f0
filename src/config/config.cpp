/*
 * Gathers option values from the command line, the environment, JSON files and a parameter store.
 * ParseFrom runs the sources from highest precedence to lowest, and SetFromSource leaves alone an
 * option that is already set, so the order of those steps is the precedence rule. Values, the set
 * mark and the source name live in a binding that all names of one variable share. Options creates
 * the option set on first use, and private methods that use options_ directly rely on that having
 * happened. Version and help requests end the process from inside ParseFrom.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/exit.h"
#include "config/json_object.h"
#include "log/log.h"
#include "text/text.h"

extern char** environ;

namespace bm::config {
namespace {

// The system's description of an errno value, in lower case after the first
// letter as in "open x: no such file or directory".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Two capitals in a row are taken for an abbreviation and kept. "No such file" becomes "no such
  // file", while a text starting with "RPC" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Splits at commas, leaving out empty pieces.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = list.find(',');
    // A comma at 0 means an empty piece, and an empty list means nothing follows the last comma:
    // ",x," gives just "x". Blanks around a piece are kept.
    if (comma != 0 && !list.empty()) out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The whole content of a file, or an error for the open (nullopt for a read
// failure after a successful open, with its text in read_error).
struct FileContent {
  // When opened is false, open_errno holds the reason. When it is true, either data has a value or
  // read_error says why not.
  bool opened = false;
  int open_errno = 0;
  std::optional<std::string> data;
  std::string read_error;
};

// The largest configuration file read.
constexpr std::size_t kMaxConfigFileBytes = 16u << 20;

// Reads a file whole. With regular_only, anything but a regular file of at
// most `limit` bytes is a read error: the open never blocks (a FIFO without
// a writer opens at once, non-blocking) and nothing unbounded is read.
FileContent ReadWholeFile(const std::string& path, bool regular_only = false,
                          std::size_t limit = std::string::npos) {
  FileContent out;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check on the open
  // descriptor then refuses it.
  const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    out.open_errno = errno;
    return out;
  }
  out.opened = true;
  if (regular_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      out.read_error = ErrnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
      out.read_error = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > limit) {
      out.read_error = Sprintf("larger than %d bytes", limit);
    }
    if (!out.read_error.empty()) {
      ::close(fd);
      return out;
    }
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.read_error = ErrnoText(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    // The limit is checked before appending, so data never grows past it. The default limit, npos,
    // is never reached.
    if (data.size() + static_cast<std::size_t>(n) > limit) {  // grew since fstat
      out.read_error = Sprintf("larger than %d bytes", limit);
      ::close(fd);
      return out;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.data = std::move(data);
  return out;
}

// The kernel ends each argument with a NUL byte, so "prog\0-a\0\0" gives "prog", "-a" and an empty
// argument. Files under /proc report size 0, which is why the content is read up to end of file.
Result<std::vector<std::string>> ProcessArguments() {
  FileContent content = ReadWholeFile("/proc/self/cmdline");
  if (!content.opened) return Err("reading the command line: " + ErrnoText(content.open_errno));
  if (!content.data) return Err("reading the command line: read error");
  std::vector<std::string> args;
  std::string_view rest = *content.data;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

}  // namespace

FlagSet& Config::Options() {
  if (!options_) {
    // options_ must be assigned before the framework options are registered, because
    // RegisterFrameworkOptions dereferences it.
    options_ = std::make_unique<FlagSet>(Name);
    RegisterFrameworkOptions();
  }
  return *options_;
}

void Config::RegisterFrameworkOptions() {
  // Registration takes the variable's present value as the default, so this makes the default true
  // even if the caller had stored false before the first use.
  ConfigFileStrict = true;
  FlagSet& fs = *options_;
  fs.Var(&ConfigFile, "config-file", "Read configuration from this array of files");
  fs.Var(&ConfigFileStrict, "config-file-strict",
         "Return an error if any of config-file files don't exist or can't be read from");
  fs.Var(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
  fs.Var(&version_, "version", "Show version and exit");
  fs.Var(&build_version_, "build-version", "Show build version and exit");
  fs.Var(&help_, "help", "Show this usage message");
  fs.Var(&help_, "h", "Show this usage message");
  fs.Var(&help_json_, "help-json", "Show this usage message as JSON");
  hidden.push_back("build-version");
  hidden.push_back("h");
}

// Clears just the source names; values and set marks in the bindings are not touched here.
void Config::Init() {
  Options();
  for (const Flag* f : options_->Sorted()) f->binding->source.clear();
}

std::map<std::string, std::string> Config::sources() const {
  std::map<std::string, std::string> out;
  if (!options_) return out;
  for (const Flag* f : options_->Sorted()) {
    if (!f->binding->source.empty()) out.emplace(f->name, f->binding->source);
  }
  return out;
}

std::string Config::Source(std::string_view name) const {
  const Flag* f = options_ ? options_->Lookup(name) : nullptr;
  return f == nullptr ? std::string() : f->binding->source;
}

bool Config::IsSensitive(std::string_view name) const {
  // A name listed as sensitive counts even if no such option is registered. Otherwise one
  // sensitive name makes each alias of the same variable sensitive.
  if (sensitive.contains(name)) return true;
  const Flag* f = options_ ? options_->Lookup(name) : nullptr;
  if (f == nullptr) return false;
  return std::any_of(f->binding->names.begin(), f->binding->names.end(),
                     [this](const std::string& n) { return sensitive.contains(n); });
}

// Hiding goes by the exact name, not by binding: an old alias can be hidden while its main name
// stays listed.
bool Config::IsHidden(std::string_view name) const {
  return std::find(hidden.begin(), hidden.end(), name) != hidden.end();
}

void Config::Record(const Flag& flag, std::string_view source) { flag.binding->source = source; }

Status Config::SetFromSource(std::string_view name, std::string_view value, std::string_view source) {
  const Flag* f = options_->Lookup(name);
  // A value for an option that is already set is dropped without being parsed, so a malformed one
  // from a lower source raises no error.
  if (f != nullptr && f->binding->set) return Ok();
  if (Status s = options_->Set(name, value); !s.ok()) return s;
  // f is null for an unknown name, so this dereference relies on Set having refused that name
  // above.
  Record(*f, source);
  return Ok();
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  Options();
  for (const auto& [name, value] : values) {
    if (options_->Lookup(name) == nullptr) continue;
    (void)SetFromSource(name, value, source);
  }
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!options_) return out;
  for (const Flag* f : options_->Sorted()) {
    // The value is given in clear even for a sensitive option; whoever shows it must check the
    // Sensitive flag.
    out.emplace(f->name, CurrentOption{f->value().String(), f->binding->source, IsSensitive(f->name)});
  }
  return out;
}

Status Config::Parse() {
  auto args = ProcessArguments();
  if (!args.ok()) return args.error();
  return ParseFrom(*args, kSourceCmdline);
}

Status Config::Parse(const std::vector<std::string>& args) { return ParseFrom(args, kSourceArgs); }

void Config::Warn(const std::string& text) const {
  if (warn) {
    warn(text);
  } else {
    log::Warnf("%s", text);
  }
}

Status Config::ReadEnvironment() {
  std::vector<std::string> process_env;
  if (!environment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) process_env.emplace_back(*e);
  }
  const std::vector<std::string>& entries = environment ? *environment : process_env;
  const std::string prefix = EnvPrefix + "_";
  Status last;
  for (const std::string& entry : entries) {
    // The name ends at the first '=', so a value may contain more of them: "BM_API_TOKEN=a=b"
    // gives "a=b".
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view var = std::string_view(entry).substr(0, eq);
    if (!var.starts_with(prefix)) continue;
    std::string name(var.substr(prefix.size()));
    // With prefix "BM_", "BM_LOG_LEVEL" has become "LOG_LEVEL" here and ends as "log-level". The
    // prefix itself was compared with case.
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (Status s = SetFromSource(name, std::string_view(entry).substr(eq + 1), kSourceEnviron); !s.ok()) {
      last = s;
      // A variable that names no option may belong to another program with
      // the same prefix; one that names an option but does not parse is a
      // mistake worth a word. The value itself is never repeated (it may
      // be a secret, and the error text may quote it).
      if (options_->Lookup(name) != nullptr) {
        Warn(Sprintf("environment variable %s: the value for option %s does not parse and is ignored", var,
                     name));
      }
    }
  }
  return last;
}

Status Config::ReadFile(const std::string& path) {
  FileContent content = ReadWholeFile(path, true, kMaxConfigFileBytes);
  // Paths count as named on purpose once a source is recorded for config-file. A default stored in
  // ConfigFile by the program has none, and neither does an empty "-config-file=".
  const bool named = !Source("config-file").empty() && ConfigFileStrict;
  if (!content.opened) {
    if (named) return Err(Sprintf("open %s: %s", path, ErrnoText(content.open_errno)));
    return Ok();
  }
  if (!content.data) {
    // A file named on purpose that cannot be used is refused like one that
    // cannot be opened; a default one is skipped.
    if (named) return Err(Sprintf("read %s: %s", path, content.read_error));
    return Ok();
  }

  auto members = ReadJsonObject(*content.data);
  // Malformed JSON is an error even in a default file or with strict mode off.
  if (!members.ok()) return Err(Sprintf("%s: %v", path, members.error()));
  for (const JsonMember& m : *members) {
    if (m.kind == JsonMember::Kind::kNull) continue;
    const Flag* f = options_->Lookup(m.name);
    if (f == nullptr) {
      Warn(Sprintf("configuration file %s: unknown option %q is ignored", path, m.name));
      continue;
    }
    // This comes before the kind check, so an array or object given for an option that is already
    // set is passed over, not refused.
    if (f->binding->set) continue;  // set by an earlier source
    if (m.kind == JsonMember::Kind::kComposite) {
      return Err(Sprintf("%s: invalid value for option %s: not a string, number or boolean", path, m.name));
    }
    if (Status s = SetFromSource(m.name, m.text, kSourceCfgfile); !s.ok()) {
      std::string_view shown = IsSensitive(m.name) ? kSensitiveValue : std::string_view(m.text);
      return Err(Sprintf("%s: invalid value %q for option %s: %v", path, shown, m.name, s.error()));
    }
  }
  return Ok();
}

Status Config::ParseFrom(const std::vector<std::string>& args, std::string_view source) {
  Init();
  // Variable names end at their first '=', so a prefix containing one could never match.
  if (EnvPrefix.find('=') != std::string::npos) {
    return Err("invalid character in environment prefix: '='");
  }

  if (Status s = options_->Parse(args, [this](std::string_view name) { return IsSensitive(name); });
      !s.ok()) {
    return s;
  }
  for (const Flag* f : options_->ParsedFlags()) {
    // An option given an empty value, as in "-a=", stays set and blocks later sources, but gets no
    // source name.
    if (!f->value().String().empty()) Record(*f, source);
  }

  (void)ReadEnvironment();

  // The list is split once, before the first file is read, so a config-file member inside a file
  // does not add to this loop.
  for (const std::string& path : SplitList(ConfigFile)) {
    if (Status s = ReadFile(path); !s.ok()) return s;
  }

  // The prefixes may themselves come from a configuration file, so the client is made after the
  // files.
  if (!ParameterStorePrefix.empty()) {
    ParameterStoreFactory factory = parameter_store_factory ? parameter_store_factory : NewAwsParameterStore;
    auto store = factory();
    if (!store.ok()) return store.error();
    if (*store == nullptr) return Err("failed to create ssm client");
    parameter_store_ = std::move(*store);
  }

  // Printed after the files and the client set-up, whose errors therefore come first, but before
  // any parameter is read.
  if (version_) PrintAndExit(Sprintf("%s version %v\n", Name, Version));
  if (build_version_) PrintAndExit(BuildVersion + "\n");

  if (parameter_store_) {
    auto values = ReadParameterStore(*parameter_store_, ParameterStorePrefix);
    if (!values.ok()) return values.error();
    // An earlier prefix wins because its values come first and later ones find the option set.
    // Values that do not parse are ignored.
    for (const auto& [name, value] : *values) {
      if (options_->Lookup(name) == nullptr) continue;
      (void)SetFromSource(name, value, kSourceAwsps);
    }
  }

  // Help waits until every source has been applied, so that the text listing shows the effective
  // values. JSON wins when both are asked for.
  if (help_json_) PrintAndExit(UsageJSONText(false));
  if (help_) PrintAndExit(UsageText(false));
  return Ok();
}

void Config::PrintAndExit(const std::string& text) {
  // Written by length, not as a format string, so a '%' in an option value is printed as it is.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  ExitProcess(0);
}

void Config::Usage(bool show_hidden) {
  std::string text = UsageText(show_hidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Config::UsageJSON(bool show_hidden) {
  std::string text = UsageJSONText(show_hidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace bm::config
