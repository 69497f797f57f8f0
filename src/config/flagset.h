// The option set: named options bound to variables, and the command-line
// parser.
//
// Command-line syntax: "-name=value", "-name value", "--name=value" or
// "--name value"; a boolean option takes only "-name" (true) or
// "-name=value". Parsing stops at the first argument that is not an option
// (a lone "-" included, kept as an argument) and after "--" (consumed).
// A repeated option takes its last value.
//
// Two names bound to the same variable are one option under two names: they
// share the value, whether it was set, and the source that set it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.h"
#include "config/value.h"

namespace bm::config {

// What every name bound to one variable shares.
struct Binding {
  std::unique_ptr<Value> value;
  const void* variable = nullptr;
  std::type_index type = typeid(void);
  std::vector<std::string> names;  // in registration order
  bool set = false;                // assigned by the command line or by name
  std::string source;              // who set it; empty while at the default
};

struct Flag {
  std::string name;
  std::string usage;      // help text
  std::string def_value;  // the value's text at registration
  Binding* binding = nullptr;

  Value& value() const { return *binding->value; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Registers name bound to variable through value. A name registered twice,
  // one that begins with '-' or contains '=', and a variable bound again with
  // another type are faults.
  void Var(std::unique_ptr<Value> value, const void* variable, std::type_index type, std::string name,
           std::string usage);

  template <class T>
  void Var(T* variable, std::string name, std::string usage) {
    Var(MakeValue(variable), variable, typeid(T), std::move(name), std::move(usage));
  }

  // Parses a command line (without the program name). Options whose value is
  // secret (is_sensitive answers true for their name) are never echoed in
  // errors. Marks every option it assigns as set.
  Status Parse(const std::vector<std::string>& args,
               const std::function<bool(std::string_view)>& is_sensitive = {});

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets an option by name and marks it set. An unknown name fails with
  // "no such flag -<name>"; a bad value with the value's own error.
  Status Set(std::string_view name, std::string_view value);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const;

  // Every option (aliases included) in name order.
  std::vector<const Flag*> Sorted() const;

  // The options assigned by the last Parse, in order of assignment, each
  // binding once.
  const std::vector<const Flag*>& ParsedFlags() const { return parsed_; }

 private:
  std::string name_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  std::vector<const Flag*> parsed_;
};

}  // namespace bm::config
