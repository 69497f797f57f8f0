#include "config/flagset.h"

#include <algorithm>

#include "base/fault.h"
#include "text/text.h"

namespace bm::config {
namespace {

// Stands in for a secret value in error texts.
constexpr std::string_view kSensitiveMask = "<sensitive>";

}  // namespace

void FlagSet::Var(std::unique_ptr<Value> value, const void* variable, std::type_index type, std::string name,
                  std::string usage) {
  if (name.starts_with('-')) Panic(Sprintf("flag %q begins with -", name));
  if (name.find('=') != std::string::npos) Panic(Sprintf("flag %q contains =", name));
  if (flags_.contains(name)) Panic(Sprintf("%s flag redefined: %s", name_, name));
  Binding* binding = nullptr;
  for (const auto& b : bindings_) {
    if (b->variable != variable) continue;
    if (b->type != type)
      Panic(Sprintf("option %s is bound to the variable of option %s with another type", name,
                    b->names.front()));
    binding = b.get();
    break;
  }
  if (binding == nullptr) {
    // Flags hold raw pointers to bindings, so each Binding is allocated on its own: growing the
    // vector must not move it. An alias skips this block, and the Value passed for it is destroyed
    // on return.
    bindings_.push_back(std::make_unique<Binding>());
    binding = bindings_.back().get();
    binding->value = std::move(value);
    binding->variable = variable;
    binding->type = type;
  }
  binding->names.push_back(name);
  // The name is copied rather than moved, because it is still needed as the map key below.
  Flag flag{name, std::move(usage), binding->value->String(), binding};
  flags_.emplace(std::move(name), std::move(flag));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->binding->set;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  // Map order is name order, and later registrations do not move the entries pointed to.
  for (const auto& [name, flag] : flags_) out.push_back(&flag);
  return out;
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  const Flag* f = Lookup(name);
  if (f == nullptr) return Err(Sprintf("no such flag -%v", name));
  if (Status s = f->value().Set(value); !s.ok()) return s;
  f->binding->set = true;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args,
                      const std::function<bool(std::string_view)>& is_sensitive) {
  // Set marks are not cleared here, so they add up over several calls.
  parsed_.clear();
  args_.clear();
  auto note_parsed = [this](const Flag* f) {
    f->binding->set = true;
    // Compares bindings, not names: -h followed by -help for one variable is listed once, under
    // -h.
    for (const Flag* p : parsed_) {
      if (p->binding == f->binding) return;
    }
    parsed_.push_back(f);
  };
  auto shown = [&](std::string_view flag_name, std::string_view value) {
    return is_sensitive && is_sensitive(flag_name) ? kSensitiveMask : value;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // The value after '=' may be a secret: echo only what precedes it.
      return Err(Sprintf("bad flag syntax: %s", std::string_view(s).substr(0, s.find('='))));
    }
    ++i;
    // Tells "-s=", which assigns an empty value, from "-s", which has none yet.
    bool has_value = false;
    std::string_view value;
    // The first '=' splits, so "-s=a=b" gives the name "s" and the value "a=b".
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* f = Lookup(name);
    if (f == nullptr) return Err(Sprintf("flag provided but not defined: -%s", name));

    if (f->value().IsBoolFlag()) {
      if (has_value) {
        if (Status st = f->value().Set(value); !st.ok()) {
          return Err(Sprintf("invalid boolean value %q for -%s: %v", shown(name, value), name,
                             st.error().message()));
        }
      } else if (Status st = f->value().Set("true"); !st.ok()) {
        return Err(Sprintf("invalid boolean flag %s: %v", name, st.error().message()));
      }
    } else {
      // The next argument is taken even when it begins with '-', so "-i -3" assigns -3.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Err(Sprintf("flag needs an argument: -%s", name));
      if (Status st = f->value().Set(value); !st.ok()) {
        return Err(
            Sprintf("invalid value %q for flag -%s: %v", shown(name, value), name, st.error().message()));
      }
    }
    note_parsed(f);
  }
  // For {"--", "-i", "1"} i is 1 here, which leaves "-i" and "1".
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace bm::config
