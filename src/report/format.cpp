/*
 * Turns a Summary of a Redis workload into one of two forms: aligned plain text or an indented
 * JSON object. TextReport collects cells in Table objects, which are rendered once all their rows
 * are known, and scales most figures to three digits. JsonReport emits raw integers and unescaped
 * texts and leaves encoding to the JSON library. Both read the Summary without changing it and
 * share Shown, HotKeys, BigValues and ErrorBound, so they list the same rows in the same order.
 * Keys, verbs and digests pass through Printable on the text path, which keeps each table cell on
 * one line.
 */
#include "report/format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "digest/query_id.h"
#include "query/record.h"
#include "text/text.h"

namespace bm::report {
namespace {

// Three significant digits of v (v >= 1), then the unit.
std::string ThreeDigits(double v, std::string_view unit) {
  // The limits sit where rounding would add a digit: 9.996 with two decimals would print as
  // "10.00", so it takes one decimal and gives "10.0"; 99.97 likewise gives "100" and not "100.0".
  // From 1000 up the number grows past three digits.
  const char* f = v < 9.995 ? "%.2f%s" : v < 99.95 ? "%.1f%s" : "%.0f%s";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v, std::string(unit).c_str());
  return buf;
}

// Characters (UTF-8 code points) in s.
std::size_t Width(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
  // characters. " µs" is four bytes but three characters; padding by byte length would shift such
  // rows out of line.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  uint32_t cp = 0;
  // The lead byte fixes the length, and its low bits start the code point. C0 and C1 could only
  // begin overlong two-byte forms and F5 upwards would exceed U+10FFFF, so both ranges fall
  // through to 0, as does a stray continuation byte.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end of
  // the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = cp << 6 | (c & 0x3F);
  }
  // Well-formed bytes can still encode a forbidden value: an overlong form (E0 80 AF yields 0x2F,
  // below 0x800), a surrogate, or a code point past U+10FFFF. Two-byte forms need no check here
  // because the lead byte range already excludes the overlong ones.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// Takes t as nanoseconds since the Unix epoch and cuts it to milliseconds without rounding:
// 1,234,567,890 ns gives second 1 and ms 234, so "00:00:01.234" without the date.
std::string UtcTime(std::chrono::nanoseconds t, bool withDate) {
  const std::time_t secs = static_cast<std::time_t>(t.count() / 1000000000);
  const int64_t ms = (t.count() / 1000000) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &tm);
  return Sprintf("%s.%03d", buf, ms);
}

// A table whose columns are right-aligned unless marked left; the last
// column is never padded.
class Table {
 public:
  // One flag per column, true for left-aligned. The number of flags is also the number of columns,
  // so no row may hold more cells than this.
  explicit Table(std::vector<bool> left) : left_(std::move(left)) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Works in two passes, since a cell can be padded only once the widest cell of its column is
  // known. Header rows are ordinary rows and count towards the widths.
  std::string Render(std::string_view indent) const {
    std::vector<std::size_t> w(left_.size(), 0);
    for (const auto& r : rows_) {
      // w has one entry per alignment flag and is indexed without a check, so a row longer than
      // left_ would write past its end. Shorter rows are fine.
      for (std::size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], Width(r[i]));
    }
    std::string out;
    for (const auto& r : rows_) {
      std::string line(indent);
      for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string pad(w[i] - Width(r[i]), ' ');
        if (i > 0) line += "  ";
        if (left_[i]) {
          line += r[i];
          // A left-aligned cell at the end of its row gets no padding, so a long digest or key in
          // one row doesn't lengthen the others. A right-aligned last cell is still padded in
          // front.
          if (i + 1 < r.size()) line += pad;
        } else {
          line += pad + r[i];
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<bool> left_;
  std::vector<std::vector<std::string>> rows_;
};

// Both reports take their query count from here, so a top of 0 means all rows in either form, and
// a top beyond the list is cut to its size.
std::size_t Shown(const Summary& s, const FormatOptions& o) {
  return o.top == 0 ? s.queries.size() : std::min(o.top, s.queries.size());
}

}  // namespace

std::string HumanDuration(uint64_t ns) {
  if (ns < 1000) return Sprintf("%d ns", ns);
  // The switch to the next unit comes at 999.5, not 1000, because 999.5 without decimals would
  // round to "1000 µs". So 999,499 ns is "999 µs" and 999,500 ns is 0.9995 ms, printed as "1.00
  // ms".
  if (ns < 999'500) return ThreeDigits(static_cast<double>(ns) / 1e3, " µs");
  if (ns < 999'500'000) return ThreeDigits(static_cast<double>(ns) / 1e6, " ms");
  return ThreeDigits(static_cast<double>(ns) / 1e9, " s");
}

std::string HumanCount(uint64_t n) {
  if (n < 1000) return Sprintf("%d", n);
  // Same rounding limits as in HumanDuration: 999,499 gives "999k" and 999,500 gives "1.00M". G is
  // the last unit, so larger counts just gain digits.
  if (n < 999'500) return ThreeDigits(static_cast<double>(n) / 1e3, "k");
  if (n < 999'500'000) return ThreeDigits(static_cast<double>(n) / 1e6, "M");
  return ThreeDigits(static_cast<double>(n) / 1e9, "G");
}

std::string Printable(std::string_view text, std::size_t maxChars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Tested only while text remains, so a text of exactly maxChars characters gets no ellipsis:
    // with a limit of 3, "abc" stays as it is and "abcd" becomes "abc…". The limit counts
    // characters of the input; an escape such as \xff counts as one although it prints as four.
    if (chars == maxChars) {
      out += "…";
      break;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += static_cast<char>(b);
      ++i;
    } else if (b == '\\') {
      // Doubling the backslash keeps the output unambiguous: a newline prints as \n, while a
      // backslash followed by the letter n prints as \\n.
      out += "\\\\";
      ++i;
    } else if (b == '\n' || b == '\t' || b == '\r') {
      out += b == '\n' ? "\\n" : b == '\t' ? "\\t" : "\\r";
      ++i;
    } else if (const std::size_t n = b >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Consumes a single byte even when a longer sequence failed, so that decoding picks up again
      // at the next byte: E2 82 41 becomes \xe2\x82A, and the valid A survives.
      out += Sprintf("\\x%02x", b);
      ++i;
    }
    ++chars;
  }
  return out;
}

std::string NotCountedLine(const Summary& s) {
  std::vector<std::string> parts;
  const NotCounted& n = s.notCounted;
  if (n.unknownTotal != 0) {
    std::vector<std::pair<std::string, uint64_t>> words(n.unknownCommands.begin(), n.unknownCommands.end());
    // The sort is stable, so words with equal counts keep the order of the container they were
    // copied from and the line is the same from run to run.
    std::stable_sort(words.begin(), words.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string list;
    // Names at most the five most frequent words; an ellipsis stands for the rest. The figure
    // before the list is unknownTotal, which covers the unnamed words too.
    for (std::size_t i = 0; i < words.size() && i < 5; ++i) {
      list += Sprintf("%s%s %s", i ? ", " : "", Printable(words[i].first, 32), HumanCount(words[i].second));
    }
    if (words.size() > 5) list += ", …";
    parts.push_back(Sprintf("%s unknown commands (%s)", HumanCount(n.unknownTotal), list));
  }
  if (n.corruptRequests != 0)
    parts.push_back(Sprintf("%s corrupt requests skipped", HumanCount(n.corruptRequests)));
  if (n.droppedRequests != 0) {
    parts.push_back(Sprintf("%s request losses to a gap or a limit", HumanCount(n.droppedRequests)));
  }
  std::string line;
  if (!parts.empty()) {
    line = "not counted: ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
  }
  // These commands were counted, so they stay out of parts and behind their own label. The
  // separator depends on line because this may be the first text in it; the same holds for the
  // untimed commands below.
  if (n.timedByTurn != 0) {
    line += Sprintf("%stimed by turn: %s commands whose replies could not be paired",
                    line.empty() ? "" : "; ", HumanCount(n.timedByTurn));
  }
  if (s.total.untimed != 0) {
    line += Sprintf("%snot timed: %s commands outside 1 µs to 1 s (counted, without a duration)",
                    line.empty() ? "" : "; ", HumanCount(s.total.untimed));
  }
  return line;
}

namespace {

// The hot keys of every server, by count, and the big values by bytes; each
// with its server.
struct ServerHotKey {
  // Both pointers borrow from the Summary given to HotKeys, so an entry is valid only while that
  // Summary lives and its keyStats is unchanged. ServerBigValue works the same way.
  const std::string* server;
  const keystats::HotKey* key;
};
struct ServerBigValue {
  const std::string* server;
  const keystats::BigValue* value;
};

// Joins the lists of all windows without merging: a key hot on two servers gives two entries, each
// with its own count. Equal counts keep window order.
std::vector<ServerHotKey> HotKeys(const Summary& s) {
  std::vector<ServerHotKey> out;
  for (const keystats::Window& w : s.keyStats)
    for (const keystats::HotKey& k : w.hotKeys) out.push_back({&w.server, &k});
  std::stable_sort(out.begin(), out.end(),
                   [](const ServerHotKey& a, const ServerHotKey& b) { return a.key->count > b.key->count; });
  return out;
}

std::vector<ServerBigValue> BigValues(const Summary& s) {
  std::vector<ServerBigValue> out;
  for (const keystats::Window& w : s.keyStats)
    for (const keystats::BigValue& v : w.bigValues) out.push_back({&w.server, &v});
  std::stable_sort(out.begin(), out.end(), [](const ServerBigValue& a, const ServerBigValue& b) {
    return a.value->bytes > b.value->bytes;
  });
  return out;
}

// The largest bound of any window, since one figure has to hold for the rows of all of them:
// bounds of 12 and 40 give 40. Without windows it is 0.
uint64_t ErrorBound(const Summary& s) {
  uint64_t bound = 0;
  for (const keystats::Window& w : s.keyStats) bound = std::max(bound, w.errorBound);
  return bound;
}

std::string VerbsText(const std::map<std::string, uint64_t>& verbs) {
  std::vector<std::pair<std::string, uint64_t>> v(verbs.begin(), verbs.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [verb, n] : v)
    out += (out.empty() ? "" : ", ") + Printable(verb, 20) + " " + std::to_string(n);
  return out;
}

std::string HumanBytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  // Units change at powers of 1024, so a value between 1000 and 1023 of a unit prints four digits:
  // 1,040,000 bytes is "1016 KiB".
  if (n < (uint64_t{1} << 20)) return ThreeDigits(static_cast<double>(n) / 1024, " KiB");
  if (n < (uint64_t{1} << 30)) return ThreeDigits(static_cast<double>(n) / (1 << 20), " MiB");
  return ThreeDigits(static_cast<double>(n) / (1 << 30), " GiB");
}

std::string KeyStatsText(const Summary& s) {
  std::string out;
  // With a single window the server would be the same in every row, so its column is left out. The
  // flag picks the alignment list, the header and the cells of each row; all three must keep the
  // same columns.
  const bool servers = s.keyStats.size() > 1;
  const std::vector<ServerHotKey> hot = HotKeys(s);
  out += Sprintf("\n  hot keys: %d listed; each count exceeds the true count by at most %d\n", hot.size(),
                 ErrorBound(s));
  if (!hot.empty()) {
    Table t(servers ? std::vector<bool>{false, true, true, false, true}
                    : std::vector<bool>{false, true, false, true});
    if (servers) {
      t.Row({"#", "SERVER", "KEY", "COUNT", "VERBS"});
    } else {
      t.Row({"#", "KEY", "COUNT", "VERBS"});
    }
    for (std::size_t i = 0; i < hot.size(); ++i) {
      std::vector<std::string> row{std::to_string(i + 1)};
      if (servers) row.push_back(Printable(*hot[i].server, 48));
      row.push_back(Printable(hot[i].key->key, 80));
      // Written in full, not through HumanCount, so that the count can be compared with the error
      // bound in the heading.
      row.push_back(std::to_string(hot[i].key->count));
      row.push_back(VerbsText(hot[i].key->verbs));
      t.Row(std::move(row));
    }
    out += "\n" + t.Render("  ");
  }
  const std::vector<ServerBigValue> big = BigValues(s);
  out += Sprintf("\n  big values: %d listed (values of %d bytes or more, the largest of each key)\n",
                 big.size(), keystats::kMinBigValue);
  if (!big.empty()) {
    Table t(servers ? std::vector<bool>{false, true, true, true, false, true}
                    : std::vector<bool>{false, true, true, false, true});
    if (servers) {
      t.Row({"#", "SERVER", "KEY", "VERB", "BYTES", "DIRECTION"});
    } else {
      t.Row({"#", "KEY", "VERB", "BYTES", "DIRECTION"});
    }
    for (std::size_t i = 0; i < big.size(); ++i) {
      std::vector<std::string> row{std::to_string(i + 1)};
      if (servers) row.push_back(Printable(*big[i].server, 48));
      row.push_back(Printable(big[i].value->key, 80));
      row.push_back(Printable(big[i].value->verb, 20));
      row.push_back(std::to_string(big[i].value->bytes) + " (" + HumanBytes(big[i].value->bytes) + ")");
      row.push_back(big[i].value->direction);
      t.Row(std::move(row));
    }
    out += "\n" + t.Render("  ");
  }
  return out;
}

// The codes of t, most frequent first: "WRONGTYPE 3, ERR 1".
std::string CodeList(const Totals& t, bool redirects) {
  std::vector<std::pair<std::string, uint64_t>> codes;
  for (const auto& [code, n] : t.codes) {
    // The flag splits the codes in two disjoint sets: true keeps the redirect codes, false all
    // others. ErrorsLine calls it once for each set.
    if (query::IsRedirectCode(code) == redirects) codes.emplace_back(code, n);
  }
  std::stable_sort(codes.begin(), codes.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string list;
  for (const auto& [code, n] : codes)
    list += Sprintf("%s%s %s", list.empty() ? "" : ", ", Printable(code, 32), HumanCount(n));
  return list;
}

// Error replies per verb and code, and redirections apart from them; empty
// when there were none.
std::string ErrorsLine(const Summary& s) {
  // Relies on s.total for whether there is anything to say; the figures per verb are only read
  // afterwards.
  if (s.total.errors == 0 && s.total.redirects == 0) return {};
  std::string line;
  std::vector<std::pair<std::string, Totals>> verbs(s.verbs.begin(), s.verbs.end());
  // One order serves both lists below, by errors and redirects together: a verb with 1 error and 9
  // redirects comes before one with 5 errors, in the error list too.
  std::stable_sort(verbs.begin(), verbs.end(), [](const auto& a, const auto& b) {
    return a.second.errors + a.second.redirects > b.second.errors + b.second.redirects;
  });
  if (s.total.errors != 0) {
    line += Sprintf("errors: %s (%s)", HumanCount(s.total.errors), CodeList(s.total, false));
    std::string per;
    for (const auto& [verb, t] : verbs) {
      if (t.errors != 0)
        per += Sprintf("%s%s %s (%s)", per.empty() ? "" : "; ", Printable(verb, 20), HumanCount(t.errors),
                       CodeList(t, false));
    }
    // The line breaks inside the result carry a two-space indent to match the one TextReport puts
    // before the first line.
    line += "\n  errors by verb: " + per;
  }
  if (s.total.redirects != 0) {
    std::string per;
    for (const auto& [verb, t] : verbs) {
      if (t.redirects != 0)
        per += Sprintf("%s%s %s (%s)", per.empty() ? "" : "; ", Printable(verb, 20), HumanCount(t.redirects),
                       CodeList(t, true));
    }
    line += Sprintf("%sredirects (not failures): %s (%s)\n  redirects by verb: %s",
                    line.empty() ? "" : "\n  ", HumanCount(s.total.redirects), CodeList(s.total, true), per);
  }
  return line;
}

}  // namespace

std::string TextReport(const Summary& s, const FormatOptions& o) {
  std::string out;
  std::string sources;
  for (const std::string& src : s.sources) sources += (sources.empty() ? "" : ", ") + Printable(src, 80);
  out += Sprintf("Redis workload of %s (server %s)\n", sources.empty() ? "nothing" : sources, o.binding);

  Table head({true, true});
  // A first packet time of 0 is taken as no packet seen, and the span row is dropped.
  if (s.firstPacket.count() != 0) {
    const auto span = s.lastPacket - s.firstPacket;
    // Whole-number division by the nanoseconds in a day gives the UTC day number. If both ends
    // share it, the end shows only its time; a capture from 23:59 to 00:01 shows both dates.
    const bool sameDay =
        s.firstPacket.count() / 86'400'000'000'000 == s.lastPacket.count() / 86'400'000'000'000;
    head.Row(
        {"span", Sprintf("%s → %s UTC (%s)", UtcTime(s.firstPacket, true), UtcTime(s.lastPacket, !sameDay),
                         HumanDuration(static_cast<uint64_t>(span.count())))});
  }
  std::string commands = HumanCount(s.total.count);
  // A later last packet is required because the span is the divisor. Rates below 1 per second are
  // left out and others lose their fraction: 3 commands in 2 s print as "1/s".
  if (s.lastPacket > s.firstPacket && s.total.count > 0) {
    const double perSecond = static_cast<double>(s.total.count) * 1e9 /
                             static_cast<double>((s.lastPacket - s.firstPacket).count());
    commands += perSecond >= 1 ? ", " + HumanCount(static_cast<uint64_t>(perSecond)) + "/s" : "";
  }
  if (s.total.timed() > 0) {
    commands +=
        Sprintf("; total time %s, mean %s", HumanDuration(s.total.timeNs), HumanDuration(s.total.meanNs()));
  }
  head.Row({"commands", commands});
  const std::size_t shown = Shown(s, o);
  // Nothing here sorts s.queries: the rows are its first entries, so "top by total time" holds
  // only if the Summary arrives in that order.
  head.Row({"digests", shown == s.queries.size()
                           ? Sprintf("%d", s.queries.size())
                           : Sprintf("%d (top %d by total time below)", s.queries.size(), shown)});
  out += head.Render("  ");

  if (shown > 0) {
    Table q({false, true, true, false, false, false, false, true});
    q.Row({"#", "QUERY ID", "VERB", "COUNT", "TOTAL", "MEAN", "P99", "DIGEST"});
    for (std::size_t i = 0; i < shown; ++i) {
      const QueryRow& r = s.queries[i];
      // A row with id 0 and no digest stands for the remaining digests together. It has no single
      // id or verb, so dashes fill those cells, but it takes a row number and counts towards top
      // like the rest.
      const bool other = r.id == 0 && r.digest.empty();
      // A "~" before the P99 figure marks one that is not exact.
      q.Row({std::to_string(i + 1), other ? "-" : digest::QueryIdHex(r.id),
             other ? "-" : Printable(r.verb, 20), HumanCount(r.totals.count), HumanDuration(r.totals.timeNs),
             HumanDuration(r.totals.meanNs()), (r.p99Exact ? "" : "~") + HumanDuration(r.p99Ns),
             other ? "(other digests)" : Printable(r.digest, 100)});
    }
    out += "\n" + q.Render("  ");
  }

  if (!s.verbs.empty()) {
    std::vector<std::pair<std::string, Totals>> verbs(s.verbs.begin(), s.verbs.end());
    std::stable_sort(verbs.begin(), verbs.end(),
                     [](const auto& a, const auto& b) { return a.second.timeNs > b.second.timeNs; });
    Table v({true, false, false, false, false});
    v.Row({"VERB", "COUNT", "TOTAL", "MEAN", "SHARE"});
    for (const auto& [verb, t] : verbs) {
      // SHARE is the verb's part of the total time, 250 ms of 1 s being "25.0%". With no time at
      // all it is 0.0%, which avoids dividing by zero.
      v.Row({Printable(verb, 20), HumanCount(t.count), HumanDuration(t.timeNs), HumanDuration(t.meanNs()),
             Sprintf("%.1f%%", s.total.timeNs ? 100.0 * static_cast<double>(t.timeNs) /
                                                    static_cast<double>(s.total.timeNs)
                                              : 0.0)});
    }
    out += "\n" + v.Render("  ");
  }
  if (const std::string line = ErrorsLine(s); !line.empty()) out += "\n  " + line + "\n";
  if (const std::string line = NotCountedLine(s); !line.empty()) out += "\n  " + line + "\n";
  if (s.keyStatsOn) out += KeyStatsText(s);

  // Looks names up with find because s is const and a counter that never occurred may be absent;
  // absence reads as 0.
  const auto conn = [&s](const char* name) {
    auto it = s.connections.find(name);
    return it == s.connections.end() ? uint64_t{0} : it->second;
  };
  Table tail({true, true});
  tail.Row({"connections",
            Sprintf("opened %d (syn %d, mid-stream %d), closed %d (fin %d, rst %d, evicted %d), encrypted %d",
                    conn("open.syn") + conn("open.nosyn"), conn("open.syn"), conn("open.nosyn"),
                    conn("close.fin") + conn("close.rst") + conn("close.lru"), conn("close.fin"),
                    conn("close.rst"), conn("close.lru"), conn("encrypted"))});
  uint64_t errors = 0;
  std::string kinds;
  for (const auto& [name, n] : s.packets.decodeErrors) {
    errors += n;
    kinds += Sprintf("%s%s %d", kinds.empty() ? "" : ", ", name, n);
  }
  std::string packets = Sprintf("captured %s, decode errors %d", HumanCount(s.packets.captured), errors);
  if (!kinds.empty()) packets += " (" + kinds + ")";
  if (s.packets.dropped != 0 || s.packets.ifDropped != 0) {
    packets += Sprintf(", dropped %d (by the interface %d)", s.packets.dropped, s.packets.ifDropped);
  }
  tail.Row({"packets", packets});
  out += "\n" + tail.Render("  ");
  return out;
}

namespace {

// Adds the error figures of t to an object, when it had any.
void AddErrors(nlohmann::ordered_json& o, const Totals& t) {
  // Leaves all three fields out when there is nothing to report, so a reader of the JSON must take
  // their absence as zero. The codes object holds error and redirect codes together, unlike the
  // text report.
  if (t.errors == 0 && t.redirects == 0) return;
  o["errors"] = t.errors;
  o["redirects"] = t.redirects;
  nlohmann::ordered_json codes = nlohmann::ordered_json::object();
  for (const auto& [code, n] : t.codes) codes[code] = n;
  o["codes"] = std::move(codes);
}

}  // namespace

std::string JsonReport(const Summary& s, const FormatOptions& o) {
  using nlohmann::ordered_json;
  // ordered_json keeps fields in the order of insertion, so the order of the statements below is
  // the order in the output.
  ordered_json j;
  j["total"] = {{"count", s.total.count}, {"time_ns", s.total.timeNs}, {"untimed", s.total.untimed}};
  AddErrors(j["total"], s.total);
  ordered_json queries = ordered_json::array();
  const std::size_t shown = Shown(s, o);
  for (std::size_t i = 0; i < shown; ++i) {
    const QueryRow& r = s.queries[i];
    // The combined row for other digests gets no special treatment here: it appears with the id of
    // 0 and an empty digest.
    queries.push_back({{"id", digest::QueryIdHex(r.id)},
                       {"verb", r.verb},
                       {"digest", r.digest},
                       {"count", r.totals.count},
                       {"time_ns", r.totals.timeNs},
                       {"untimed", r.totals.untimed},
                       {"p99_ns", r.p99Ns},
                       {"p99_exact", r.p99Exact}});
    AddErrors(queries.back(), r.totals);
  }
  j["queries"] = std::move(queries);
  ordered_json verbs = ordered_json::object();
  for (const auto& [verb, t] : s.verbs) {
    verbs[verb] = {{"count", t.count}, {"time_ns", t.timeNs}, {"untimed", t.untimed}};
    AddErrors(verbs[verb], t);
  }
  j["verbs"] = std::move(verbs);
  ordered_json unknown = ordered_json::object();
  for (const auto& [word, n] : s.notCounted.unknownCommands) unknown[word] = n;
  j["not_counted"] = {{"unknown_commands", std::move(unknown)},
                      {"unknown_total", s.notCounted.unknownTotal},
                      {"corrupt_requests", s.notCounted.corruptRequests},
                      {"dropped_requests", s.notCounted.droppedRequests}};
  // Only the JSON form carries this figure; the text report does not print it.
  j["long_requests"] = s.notCounted.longRequests;
  if (s.notCounted.timedByTurn != 0) j["timed_by_turn"] = s.notCounted.timedByTurn;
  ordered_json conns = ordered_json::object();
  // A fixed list, so all six fields are present even at 0. A new connection counter must be added
  // here, and in TextReport, to show up.
  for (const char* name : {"open.syn", "open.nosyn", "close.fin", "close.rst", "close.lru", "encrypted"}) {
    auto it = s.connections.find(name);
    conns[name] = it == s.connections.end() ? uint64_t{0} : it->second;
  }
  j["connections"] = std::move(conns);
  ordered_json errors = ordered_json::object();
  for (const auto& [name, n] : s.packets.decodeErrors) errors[name] = n;
  j["packets"] = {{"captured", s.packets.captured},
                  {"decode_errors", std::move(errors)},
                  {"dropped", s.packets.dropped},
                  {"if_dropped", s.packets.ifDropped}};
  // The digests field is the full number of digests even when top shortens the queries array, so a
  // reader can tell that rows were left out.
  j["capture"] = {{"sources", s.sources},
                  {"first_ns", s.firstPacket.count()},
                  {"last_ns", s.lastPacket.count()},
                  {"digests", s.queries.size()}};
  // With key statistics off the three fields are absent; with them on and nothing found, the
  // arrays are present but empty.
  if (s.keyStatsOn) {
    ordered_json hot = ordered_json::array();
    for (const ServerHotKey& k : HotKeys(s)) {
      ordered_json byVerb = ordered_json::object();
      for (const auto& [verb, n] : k.key->verbs) byVerb[verb] = n;
      // Each key has its own error here, where the text shows just the common bound. The true
      // count lies from count - error to count: 120 with an error of 20 means 100 to 120.
      hot.push_back({{"key", k.key->key},
                     {"count", k.key->count},
                     {"verbs", std::move(byVerb)},
                     {"error", k.key->error},
                     {"server", *k.server}});
    }
    j["hot_keys"] = std::move(hot);
    j["hot_keys_error_bound"] = ErrorBound(s);
    ordered_json big = ordered_json::array();
    for (const ServerBigValue& v : BigValues(s)) {
      big.push_back({{"key", v.value->key},
                     {"verb", v.value->verb},
                     {"bytes", v.value->bytes},
                     {"direction", v.value->direction},
                     {"server", *v.server}});
    }
    j["big_values"] = std::move(big);
  }
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace bm::report
