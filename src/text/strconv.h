// Conversions between numbers, durations and their texts.
//
// The text forms are the ones used by options, configuration files and log
// lines throughout the agent:
//
//   FormatDuration(1500us)      "1.5ms"      (1m30s, 1h0m0s, 0s, 100ns, 1µs)
//   ParseDuration("1m30s")      90s          (".5s", "+5s", "0", "300us", "1.5h")
//   ParseInt("0x1F")            31           (0o17, 017, 0b101, 1_000, -5)
//   ParseUint("017")            15           (no sign allowed)
//   ParseFloat("1_000.5")       1000.5       (0x1p-2, inf, infinity, nan)
//   ParseBool("T")              true         (1 t T TRUE true True, 0 f F ...)
//   FormatFloat(1e6)            "1e+06"      (shortest form that reads back)
//   FormatFloatFixed(1e6)       "1000000"    (the same digits, never an exponent)
//
// None of these depend on the C locale.
//
// Parse errors carry the full text, for example
//   strconv.ParseInt: parsing "08": invalid syntax
//   strconv.ParseUint: parsing "300": value out of range
//   time: missing unit in duration "5"
// and NumErrorCause gives the short cause that option messages print.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm {

using Duration = std::chrono::nanoseconds;

// Hours, minutes and seconds with the largest unit first ("1h2m3.5s"); below
// one second the largest of ms, µs (U+00B5) and ns that fits ("1.5ms").
std::string FormatDuration(Duration d);

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s",
// "m", "h". "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// The base comes from the prefix: 0x/0X hexadecimal, 0o/0O octal, 0b/0B
// binary, a leading 0 octal, else decimal. Underscores may separate digits
// (and follow a base prefix). bits (1 to 64; 0 means 64) bounds the value's
// range. ParseInt accepts a leading + or -, ParseUint accepts no sign.
Result<std::int64_t> ParseInt(std::string_view s, int bits = 64);
Result<std::uint64_t> ParseUint(std::string_view s, int bits = 64);

// Decimal or hexadecimal (0x1.8p3, exponent required) floating point, with
// optional underscores between digits, or inf, infinity, nan (any case). The
// result is the nearest double; a value too large is out of range, a value
// too small becomes 0.
Result<double> ParseFloat(std::string_view s);

Result<bool> ParseBool(std::string_view s);

// The shortest decimal that reads back to v, with an exponent when the
// decimal exponent is below -4 or at least 6: 0.0001, 1e-05, 123456, 1e+06,
// 1.234567e+06, +Inf, -Inf, NaN.
std::string FormatFloat(double v);

// The same shortest digits, never with an exponent: 1000000, 0.00001.
std::string FormatFloatFixed(double v);

// v in the form fmt: 'e' (-d.dddde±dd), 'E', 'f' (-ddd.dddd), 'g' ('e' for
// large and small exponents, else 'f') or 'G'. prec is the number of digits
// after the point for 'e' and 'f', of significant digits for 'g'; -1 asks
// for the fewest digits that read back exactly, as a float when bits is 32.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);
void AppendFloat(std::string& dst, double v, char fmt, int prec, int bits = 64);

// The short cause of an error from the parsers above, for option messages:
// "value out of range" for a number outside the type's range, else
// "parse error".
std::string_view NumErrorCause(const Error& e);

}  // namespace bm
