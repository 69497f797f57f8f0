// Printf-style text formatting with the verbs and default forms used by every
// message, metric name and log line of the agent.
//
//   Sprintf("%s took %v (%d bytes)", name, elapsed, n)
//   Sprint(1, 2, "a", 3, err)     "1 2a3 e1": a space only between two
//                                 operands that are both not strings
//   Sprintln("a", 1)              "a 1\n": spaces between all operands
//   Quote("é\x01\xff")            "\"é\\x01\\xff\""
//
// Verbs:
//   %v  the default form (below); %+v adds field names to records
//   %d %b %o %O %x %X %c %q   integers (decimal, binary, octal, 0o-octal,
//                             hexadecimal, character, quoted character)
//   %e %E %f %F %g %G         floating point; precision 6 for %e and %f, the
//                             shortest that reads back for %g and %v
//   %s %q %x %X               strings: as is, double-quoted with escapes
//                             (%+q escapes all non-ASCII, %#q backquotes
//                             when it can), hexadecimal bytes
//   %t                        bool
//   %%                        a percent sign
// Flags: + (sign), - (pad on the right), # (0x, 0 or 0b prefix), 0 (pad
// with zeros), space (space for a sign; % x spaces hexadecimal bytes). A
// width and a .precision may be digits or *, taken from an int operand.
// Widths and string precisions count characters (UTF-8 runes), not bytes.
// An argument index picks the operand: "%[2]d %[1]d" (then leftover operands
// are not reported). %#v prints as %v; %U and the binary and hexadecimal
// forms of floating point (%b, %x) are not supported.
//
// Mistakes show in the output instead of failing:
//   %!d(string=x)       a verb that does not fit its operand; the type
//                       names are Go-like (int, int64, uint8, float64,
//                       string, bool, error, time.Duration, []int,
//                       map[string]int) and "struct" for records
//   %!s(<nil>)          a verb other than %v for an absent value
//   %!d(MISSING)        no operand left for the verb
//   %!d(BADINDEX)       an argument index that is malformed or out of range
//   %!(EXTRA int=3, string=x)   operands left over
//   %!(NOVERB)          a '%' at the end of the format
//   %!(BADWIDTH) %!(BADPREC)    a * whose operand is not an int
//
// Operands and their default (%v) forms:
//   bool                          true, false
//   integers, enumerations        decimal (a char is a number too)
//   double, float                 shortest form that reads back, with an
//                                 exponent below 1e-4 and from 1e+06 on
//   std::string, std::string_view, const char*, char arrays   as is
//   bm::Error                     its message
//   bm::Duration (and any std::chrono::duration)   1m30s; %d gives nanoseconds
//   const T*, std::optional<T>, nullptr   <nil> when null or empty, else the
//                                 pointee or value; a pointer to a record
//                                 prints as &{...}
//   std::vector<T>                [a b], the verb applied to each element
//   std::map<K, V>                map[k1:v1 k2:v2], keys in order
//   a type with a member `std::string String() const`   its String(), for
//                                 %v %s %q %x %X
//   a record (below)              {1 x}; %+v {A:1 B:x}
//
// Records: a type prints as a record when argument-dependent lookup finds
// FormatRecord for it. Declare it in the record's namespace and list the
// fields in order:
//
//   struct Point { int x; std::string name; };
//   inline void FormatRecord(const Point& p, bm::RecordWriter& w) {
//     w.Field("X", p.x).Field("Name", p.name);
//   }
//
//   Sprintf("%v %+v %v", p, p, &p)   // {1 a} {X:1 Name:a} &{1 a}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace bm {

class RecordWriter;

namespace text_internal {

class Printer;

// One operand, seen through a small type-erased view. It borrows the
// operand, which must outlive the formatting call.
struct Arg {
  enum class Kind : std::uint8_t {
    kNil,       // nullptr, a null pointer, an empty optional
    kBool,      // v.b
    kInt,       // v.i
    kUint,      // v.u
    kFloat64,   // v.f
    kFloat32,   // v.f holds a float's exact value
    kString,    // v.s
    kError,     // v.s holds the message
    kDuration,  // v.i holds nanoseconds
    kCustom,    // v.c prints itself
  };
  struct Str {
    const char* data;
    std::size_t size;
  };
  struct Custom {
    const void* object;
    void (*print)(Printer& p, const void* object, char32_t verb);
  };
  union Value {
    std::int64_t i;
    std::uint64_t u;
    bool b;
    double f;
    Str s;
    Custom c;
  };

  Kind kind = Kind::kNil;
  // The operand's type as printed in %!d(type=value).
  std::string (*type_name)() = nullptr;
  Value v{};
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::string(std::declval<const T&>().String()))>> : std::true_type {
};

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T,
                std::void_t<decltype(FormatRecord(std::declval<const T&>(), std::declval<RecordWriter&>()))>>
    : std::true_type {};

template <class T>
inline constexpr bool kIsCharPointer =
    std::is_pointer_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Printing of composite operands (defined in text.cpp).
class Printer {
 public:
  // Prints one element of a composite with the current flags.
  void PrintArg(const Arg& a, char32_t verb);
  void Write(std::string_view s);
  // Field names are wanted (%+v).
  bool plus_v() const;
  // The text of a String() method, printed as a string for %v %s %q %x %X.
  void PrintStringer(std::string_view text, char32_t verb);

 protected:
  Printer() = default;
  ~Printer() = default;
};

template <class T>
std::string TypeName();

template <class T>
Arg MakeArg(const T& value);

template <class T>
void PrintVector(Printer& p, const void* object, char32_t verb) {
  const auto& list = *static_cast<const T*>(object);
  p.Write("[");
  bool first = true;
  for (const auto& item : list) {
    if (!first) p.Write(" ");
    first = false;
    if constexpr (std::is_same_v<typename T::value_type, bool>) {
      const bool b = item;
      p.PrintArg(MakeArg(b), verb);
    } else {
      p.PrintArg(MakeArg(item), verb);
    }
  }
  p.Write("]");
}

template <class T>
void PrintMap(Printer& p, const void* object, char32_t verb) {
  const auto& map = *static_cast<const T*>(object);
  p.Write("map[");
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) p.Write(" ");
    first = false;
    p.PrintArg(MakeArg(key), verb);
    p.Write(":");
    p.PrintArg(MakeArg(value), verb);
  }
  p.Write("]");
}

template <class T>
void PrintStringer(Printer& p, const void* object, char32_t verb) {
  const std::string text = static_cast<const T*>(object)->String();
  p.PrintStringer(text, verb);
}

template <class T>
void PrintRecord(Printer& p, const void* object, char32_t verb);

template <class T>
void PrintRecordPointer(Printer& p, const void* object, char32_t verb) {
  p.Write("&");
  PrintRecord<T>(p, object, verb);
}

}  // namespace text_internal

// Writes the fields of a record; see FormatRecord at the top of this file.
class RecordWriter {
 public:
  template <class T>
  RecordWriter& Field(std::string_view name, const T& value) {
    if (!first_) p_.Write(" ");
    first_ = false;
    if (p_.plus_v()) {
      p_.Write(name);
      p_.Write(":");
    }
    p_.PrintArg(text_internal::MakeArg(value), verb_);
    return *this;
  }

 private:
  template <class T>
  friend void text_internal::PrintRecord(text_internal::Printer&, const void*, char32_t);
  RecordWriter(text_internal::Printer& p, char32_t verb) : p_(p), verb_(verb) {}

  text_internal::Printer& p_;
  char32_t verb_;
  bool first_ = true;
};

namespace text_internal {

template <class T>
void PrintRecord(Printer& p, const void* object, char32_t verb) {
  p.Write("{");
  RecordWriter w(p, verb);
  FormatRecord(*static_cast<const T*>(object), w);
  p.Write("}");
}

template <class T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "nil";
  } else if constexpr (IsChronoDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (std::is_enum_v<U>) {
    return TypeName<std::underlying_type_t<U>>();
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(8 * sizeof(U));
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (std::is_pointer_v<U>) {
    if constexpr (kIsCharPointer<U>)
      return "string";
    else
      return "*" + TypeName<std::remove_pointer_t<U>>();
  } else if constexpr (std::is_array_v<U> || std::is_convertible_v<const U&, std::string_view>) {
    return "string";
  } else if constexpr (IsOptional<U>::value) {
    return TypeName<typename U::value_type>();
  } else if constexpr (IsVector<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (IsMap<U>::value) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else {
    return "struct";
  }
}

template <class T>
Arg MakeArg(const T& value) {
  using U = std::remove_cv_t<T>;
  Arg a;
  a.type_name = &TypeName<U>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::kBool;
    a.v.b = value;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
  } else if constexpr (IsChronoDuration<U>::value) {
    a.kind = Arg::Kind::kDuration;
    a.v.i = std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      a.kind = Arg::Kind::kInt;
      a.v.i = value;
    } else {
      a.kind = Arg::Kind::kUint;
      a.v.u = value;
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = std::is_same_v<U, float> ? Arg::Kind::kFloat32 : Arg::Kind::kFloat64;
    a.v.f = static_cast<double>(value);
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = Arg::Kind::kError;
    a.v.s = {value.message().data(), value.message().size()};
  } else if constexpr (kIsCharPointer<U>) {
    if (value != nullptr) {
      a.kind = Arg::Kind::kString;
      a.v.s = {value, std::strlen(value)};
    }
  } else if constexpr (std::is_array_v<U>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>,
                  "only char arrays can be formatted");
    a.kind = Arg::Kind::kString;
    a.v.s = {value, strnlen(value, std::extent_v<U>)};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    const std::string_view s = value;
    a.kind = Arg::Kind::kString;
    a.v.s = {s.data(), s.size()};
  } else if constexpr (std::is_pointer_v<U>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<U>>;
    if (value == nullptr) return a;  // kNil
    if constexpr (IsRecord<Pointee>::value && !HasString<Pointee>::value) {
      a.kind = Arg::Kind::kCustom;
      a.v.c = {value, &PrintRecordPointer<Pointee>};
    } else {
      return MakeArg(*value);
    }
  } else if constexpr (IsOptional<U>::value) {
    if (!value.has_value()) return a;  // kNil
    return MakeArg(*value);
  } else if constexpr (IsVector<U>::value) {
    a.kind = Arg::Kind::kCustom;
    a.v.c = {&value, &PrintVector<U>};
  } else if constexpr (IsMap<U>::value) {
    a.kind = Arg::Kind::kCustom;
    a.v.c = {&value, &PrintMap<U>};
  } else if constexpr (HasString<U>::value) {
    a.kind = Arg::Kind::kCustom;
    a.v.c = {&value, &PrintStringer<U>};
  } else if constexpr (IsRecord<U>::value) {
    a.kind = Arg::Kind::kCustom;
    a.v.c = {&value, &PrintRecord<U>};
  } else {
    static_assert(kAlwaysFalse<U>,
                  "this type cannot be formatted: declare FormatRecord(const T&, bm::RecordWriter&) "
                  "or a member std::string String() const");
  }
  return a;
}

// The formatting engines behind the templates below (text.cpp).
void Format(std::string& out, std::string_view format, const Arg* args, std::size_t n);
void Print(std::string& out, const Arg* args, std::size_t n);
void PrintLine(std::string& out, const Arg* args, std::size_t n);

}  // namespace text_internal

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const text_internal::Arg list[] = {text_internal::MakeArg(args)..., text_internal::Arg{}};
  std::string out;
  text_internal::Format(out, format, list, sizeof...(Args));
  return out;
}

// Appends to out what Sprintf would return.
template <class... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  const text_internal::Arg list[] = {text_internal::MakeArg(args)..., text_internal::Arg{}};
  text_internal::Format(out, format, list, sizeof...(Args));
}

template <class... Args>
std::string Sprint(const Args&... args) {
  const text_internal::Arg list[] = {text_internal::MakeArg(args)..., text_internal::Arg{}};
  std::string out;
  text_internal::Print(out, list, sizeof...(Args));
  return out;
}

template <class... Args>
std::string Sprintln(const Args&... args) {
  const text_internal::Arg list[] = {text_internal::MakeArg(args)..., text_internal::Arg{}};
  std::string out;
  text_internal::PrintLine(out, list, sizeof...(Args));
  return out;
}

// s in double quotes, with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// \x01 for other control bytes, \u00a0 (or \U000e0001) for other runes that
// are not printable, \xff for each byte that is not valid UTF-8. Printable
// non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);

// Like Quote, but every non-ASCII rune is escaped (\u00e9).
std::string QuoteToAscii(std::string_view s);

// The number of UTF-8 runes in s; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);

}  // namespace bm
