/*
 * Reads dotted metric names into what the collector needs from them, and writes ids, verbs and
 * label values back as text. ClassifyMetric picks the series a name feeds; the error counts it
 * leaves as kOther can be taken apart by ParseErrorMetric, which uses the same offsets around the
 * 16-digit id. KindOfMetric settles how a value adds up, and StoredType turns that into a type
 * code. Nothing here keeps state, and the views handed back point into the caller's name, so that
 * text must outlive them.
 */
#include "collector/names.h"

#include <cctype>

namespace bm::collector {
namespace {

// Leaves *f untouched on a name it does not know, so a caller's default field survives a failed
// lookup.
bool FieldOf(std::string_view s, Field* f) {
  if (s == "tput")
    *f = Field::kCount;
  else if (s == "time_us")
    *f = Field::kTimeUs;
  else if (s == "p99_latency_us")
    *f = Field::kP99Us;
  else
    return false;
  return true;
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // The lead byte's high bits give the length, and the mask keeps its payload bits. A stray
  // continuation byte such as 0x80 fits none of the patterns and is invalid.
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // Checked before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, code points past U+10FFFF and surrogates. For example C0 80 decodes to
  // 0 with n = 2, and 0 < 0x80 makes it invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// One component of a pattern against one of a name: '*' stands for any
// run of characters within the component.
bool ComponentMatches(std::string_view pat, std::string_view comp) {
  // The first '*' is the wildcard; a second one in the same component would be compared literally
  // as part of the tail.
  const size_t star = pat.find('*');
  if (star == std::string_view::npos) return pat == comp;
  const std::string_view head = pat.substr(0, star), tail = pat.substr(star + 1);
  // The size test keeps head and tail from sharing characters: without it "a*a" would match "a".
  return comp.size() >= head.size() + tail.size() && comp.starts_with(head) && comp.ends_with(tail);
}

// Component by component; a pattern ending in ".**" takes any rest.
bool NameMatches(std::string_view pat, std::string_view name) {
  for (;;) {
    // Tested before the names are split, so "**" takes whatever is left, dots included. Something
    // must be left, though: "agents.*.api.**" matches "agents.x.api.y" but not "agents.x.api",
    // where the name runs out of dots first.
    if (pat == "**") return true;
    const size_t pd = pat.find('.'), nd = name.find('.');
    if (!ComponentMatches(pat.substr(0, pd), name.substr(0, nd))) return false;
    // If either side is on its last component, both must be, or the component counts differ.
    if (pd == std::string_view::npos || nd == std::string_view::npos) {
      return pd == std::string_view::npos && nd == std::string_view::npos;
    }
    pat.remove_prefix(pd + 1);
    name.remove_prefix(nd + 1);
  }
}

// Order matters where patterns overlap: "agents.all.api.total.*" has to stand before
// "agents.*.api.**", and the digest_truncated rule before "host.totals.queries.**", or the broader
// rule would decide the kind.
struct KindRule {
  std::string_view pattern;
  MetricKind kind;
};

// The agent's metrics outside the query families, first match wins.
constexpr KindRule kKindRules[] = {
    // Connection events: totals since the agent started, and the level.
    {"agents.*.connections.tracked.count", MetricKind::kLevel},
    {"agents.*.connections.*.*.tput", MetricKind::kRunningTotal},
    {"agents.*.connections.encrypted.tput", MetricKind::kRunningTotal},
    // Capture statistics per device.
    {"agents.all.libpcap.*.connections_tracked.count", MetricKind::kLevel},
    {"agents.all.libpcap.*.packets_*.tput", MetricKind::kRunningTotal},
    {"host.status.bytes_received", MetricKind::kRunningTotal},
    {"host.status.bytes_sent", MetricKind::kRunningTotal},
    // Set-up times and logins: per-second counts sent with the level's code.
    {"host.connections.tput", MetricKind::kCount},
    {"host.connections.time_us", MetricKind::kCount},
    {"host.auth.*.tput", MetricKind::kCount},
    // The agent's own work.
    {"agents.*.queries.tput", MetricKind::kRunningTotal},
    {"host.totals.queries.digest_truncated.tput", MetricKind::kRunningTotal},
    {"agents.*.samples_*.tput", MetricKind::kRunningTotal},
    {"agents.*.digests_*.tput", MetricKind::kRunningTotal},
    {"agents.*.digests.avg_tput", MetricKind::kLevel},
    {"agents.*.digests.high_rate", MetricKind::kLevel},
    {"agents.all.api.total.*", MetricKind::kCount},
    {"agents.*.api.**", MetricKind::kRunningTotal},
    {"agents.*.metrics_sent.count", MetricKind::kCount},
    {"host.totals.queries.**", MetricKind::kCount},
};

}  // namespace

MetricKind KindOfMetric(std::string_view name, uint8_t type) {
  // The name outranks the type code: "host.connections.tput" sent with 'g' is still a count.
  for (const KindRule& r : kKindRules) {
    if (NameMatches(r.pattern, name)) return r.kind;
  }
  switch (type) {
    case 'd':
      return MetricKind::kRunningTotal;
    case 'g':
      return MetricKind::kLevel;
    default:
      return MetricKind::kCount;
  }
}

// Feeding the result back through KindOfMetric's type switch gives the same kind. A 't' metric
// without a rule is a count and so is stored as 'c'.
uint8_t StoredType(MetricKind kind) {
  switch (kind) {
    case MetricKind::kRunningTotal:
      return 'd';
    case MetricKind::kLevel:
      return 'g';
    default:
      return 'c';
  }
}

// Starts from kIgnored, so each early return of m below drops the name unless a series was set
// first.
MetricName ClassifyMetric(std::string_view name) {
  MetricName m;
  constexpr std::string_view kQueries = "host.queries.";
  constexpr std::string_view kVerbs = "host.verbs.";
  constexpr std::string_view kTotals = "host.totals.queries.";
  if (name.starts_with(kQueries)) {
    std::string_view rest = name.substr(kQueries.size());
    // <action>.<id16>.<field>
    const size_t dot = rest.find('.');
    // With the dot at 3 in "get.00000000000000ff.tput", the id fills 4 to 19, the next dot is at
    // 20 and the field starts at 21. The size test comes first so that rest[dot + 17] exists.
    if (dot == std::string_view::npos || rest.size() < dot + 1 + 16 + 1 || rest[dot + 17] != '.') return m;
    uint64_t id;
    if (!ParseHexId(rest.substr(dot + 1, 16), &id)) return m;
    if (!FieldOf(rest.substr(dot + 18), &m.field)) {
      // Both "errors.tput" and "errors.<code>.tput" pass here; other unknown fields stay ignored.
      if (rest.substr(dot + 18).starts_with("errors.")) m.series = Series::kOther;
      return m;
    }
    m.series = Series::kFamily;
    m.id = id;
    return m;
  }
  if (name.starts_with(kVerbs)) {
    std::string_view rest = name.substr(kVerbs.size());
    const size_t dot = rest.find('.');
    // An empty verb is refused. The verb ends at the first dot and the rest must be a field as a
    // whole, so "get.x.tput" is ignored.
    if (dot == 0 || dot == std::string_view::npos) return m;
    if (!FieldOf(rest.substr(dot + 1), &m.field)) {
      if (rest.substr(dot + 1).starts_with("errors.")) m.series = Series::kOther;
      return m;
    }
    m.series = Series::kVerb;
    m.verb = rest.substr(0, dot);
    return m;
  }
  // An unknown field under this prefix, such as "digest_truncated.tput", falls through to kOther
  // instead of being ignored.
  if (name.starts_with(kTotals) && FieldOf(name.substr(kTotals.size()), &m.field)) {
    m.series = Series::kTotal;
    return m;
  }
  m.series = Series::kOther;
  return m;
}

namespace {

// "errors.<code>.tput" -> code; false for anything else.
bool CodeOf(std::string_view rest, std::string_view* code) {
  constexpr std::string_view kHead = "errors.", kTail = ".tput";
  // "errors.tput" has both head and tail because they share its dot; at 11 characters against 7 +
  // 5 it fails the size test, as does an empty code in "errors..tput".
  if (!rest.starts_with(kHead) || !rest.ends_with(kTail) || rest.size() <= kHead.size() + kTail.size())
    return false;
  const std::string_view c = rest.substr(kHead.size(), rest.size() - kHead.size() - kTail.size());
  if (c.find('.') != std::string_view::npos) return false;  // the engine's copies
  *code = c;
  return true;
}

}  // namespace

// Fills a local and copies it at the end, so *out is unchanged when the name is refused.
bool ParseErrorMetric(std::string_view name, ErrorMetric* out) {
  constexpr std::string_view kQueries = "host.queries.";
  constexpr std::string_view kVerbs = "host.verbs.";
  ErrorMetric e;
  if (name.starts_with(kQueries)) {
    const std::string_view rest = name.substr(kQueries.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || rest.size() < dot + 18 || rest[dot + 17] != '.') return false;
    if (!ParseHexId(rest.substr(dot + 1, 16), &e.id) || !CodeOf(rest.substr(dot + 18), &e.code)) return false;
    e.family = true;
  } else if (name.starts_with(kVerbs)) {
    const std::string_view rest = name.substr(kVerbs.size());
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || !CodeOf(rest.substr(dot + 1), &e.code)) return false;
    e.verb = rest.substr(0, dot);
  } else {
    return false;
  }
  *out = e;
  return true;
}

bool IsRedirectCode(std::string_view code) { return code == "moved" || code == "ask"; }

std::string VerbOfDigest(std::string_view digest) {
  std::string v;
  for (char c : digest) {
    if (c == ' ') break;
    // The cast is needed because tolower is undefined for negative char values, which bytes above
    // 0x7F can be.
    v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return v;
}

std::string HexId(uint64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  // Fills from the right, so small ids keep their leading zeros and have the fixed width
  // ParseHexId demands: 255 gives "00000000000000ff".
  for (int i = 15; i >= 0; --i, id >>= 4) s[static_cast<size_t>(i)] = kDigits[id & 0xF];
  return s;
}

bool ParseHexId(std::string_view text, uint64_t* id) {
  // Sixteen digits of four bits fill the 64-bit value exactly, so the shifts below lose nothing.
  if (text.size() != 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *id = v;
  return true;
}

// Cuts first and escapes second, so an escape is never split. The result can therefore be longer
// than max_bytes, by the dots and the added backslashes.
std::string PromLabelValue(std::string_view text, size_t max_bytes) {
  std::string clean;
  clean.reserve(std::min(text.size(), max_bytes) + 8);
  bool cut = false;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(text, i);
    const std::string_view piece = n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n);
    // The limit counts bytes after replacement, three for each invalid byte. With max_bytes 4,
    // "abc" plus a two-byte character would make 5, so the result is "abc...".
    if (clean.size() + piece.size() > max_bytes) {
      cut = true;
      break;
    }
    clean += piece;
    // Skips one byte after an invalid one, so a valid character right behind it is still found.
    i += n == 0 ? 1 : n;
  }
  if (cut) clean += "...";
  std::string out;
  out.reserve(clean.size() + 8);
  for (char c : clean) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace bm::collector
