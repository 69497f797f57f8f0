/*
 * Finds which arguments of a Redis command are keys and which are values it writes: a table row
 * gives each verb one rule for its keys and one for its values. Lookup turns the verb into its
 * row, through small per-thread caches keyed by the address of the verb's text and then a hash
 * map. VisitKeys applies the key rule, then the value rule, and hands positions to the visitor;
 * SingleKey answers from the row alone. A verb with no row visits nothing.
 */
#include "keystats/key_spec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace bm::keystats {
namespace {

// Decides how VisitKeys reads first, last and step: only kRange uses all three, kNumKeys takes
// last as a flag, and kStreams ignores them.
enum class Keys : uint8_t {
  kRange,    // keys at first, first+step, ... up to last (negative: from the end)
  kNumKeys,  // a count at `first`, that many keys after it; arg 0 is a key too when last is 1
  kStreams,  // the first half of what follows the STREAMS keyword
};

// Only kPairs reports a value under a key other than argument 0.
enum class Values : uint8_t {
  kNone,
  kFrom,   // every vstep-th argument from vfrom, under the first key
  kPairs,  // the argument after each key (MSET)
  kXadd,   // the field values after the entry id
  kZadd,   // the members after the options
};

// The defaults describe one key at argument 0 and no written value. The positions are signed
// because a negative one counts from the end.
struct Spec {
  Keys keys = Keys::kRange;
  int8_t first = 0;
  int8_t last = 0;
  int8_t step = 1;
  Values values = Values::kNone;
  int8_t vfrom = 0;
  // 0 means the single argument at vfrom. VisitKeys must test for it before looping, since a step
  // of 0 would never reach the end.
  int8_t vstep = 1;
};

constexpr Spec One{};
constexpr Spec All{Keys::kRange, 0, -1, 1};
constexpr Spec Two{Keys::kRange, 0, 1, 1};
constexpr Spec Second{Keys::kRange, 1, 1, 1};
// The timeout comes last and is no key: "a b 0" has three arguments, so the last key is at 3 - 2 =
// 1.
constexpr Spec Blocking{Keys::kRange, 0, -2, 1};
constexpr Spec Count0{Keys::kNumKeys, 0, 0, 1};
constexpr Spec Count1{Keys::kNumKeys, 1, 0, 1};
// Here last is a flag and not a position: argument 0 is the destination, a key outside the count.
// "dest 2 a b" gives dest, a and b.
constexpr Spec DestCount1{Keys::kNumKeys, 1, 1, 1};
constexpr Spec Streams{Keys::kStreams};

// The step of 0 stops after one argument, so "k v EX 10" yields v and not the options behind it.
constexpr Spec ValueAt(int8_t pos) { return Spec{Keys::kRange, 0, 0, 1, Values::kFrom, pos, 0}; }
// From 2 by 2 over "h f1 v1 f2 v2" gives positions 2 and 4, the field values without their names.
constexpr Spec ValuesFrom(int8_t from, int8_t step) {
  return Spec{Keys::kRange, 0, 0, 1, Values::kFrom, from, step};
}

struct Row {
  std::string_view name;
  Spec spec;
};

// The commands with keys, by the lower-case name the digest gives as verb.
constexpr Row kRows[] = {
    // strings
    {"get", One},
    {"set", ValueAt(1)},
    {"setnx", ValueAt(1)},
    {"getset", ValueAt(1)},
    {"append", ValueAt(1)},
    {"setex", ValueAt(2)},
    {"psetex", ValueAt(2)},
    {"setrange", ValueAt(2)},
    {"getdel", One},
    {"getex", One},
    {"strlen", One},
    {"incr", One},
    {"decr", One},
    {"incrby", One},
    {"decrby", One},
    {"incrbyfloat", One},
    {"getrange", One},
    {"substr", One},
    {"mget", All},
    {"mset", Spec{Keys::kRange, 0, -1, 2, Values::kPairs}},
    {"msetnx", Spec{Keys::kRange, 0, -1, 2, Values::kPairs}},
    {"lcs", Two},
    {"setbit", One},
    {"getbit", One},
    {"bitcount", One},
    {"bitpos", One},
    {"bitfield", One},
    {"bitfield_ro", One},
    {"bitop", Spec{Keys::kRange, 1, -1, 1}},
    // keyspace
    {"del", All},
    {"unlink", All},
    {"exists", All},
    {"touch", All},
    {"watch", All},
    {"type", One},
    {"ttl", One},
    {"pttl", One},
    {"expire", One},
    {"pexpire", One},
    {"expireat", One},
    {"pexpireat", One},
    {"expiretime", One},
    {"pexpiretime", One},
    {"persist", One},
    {"dump", One},
    {"restore", ValueAt(2)},
    {"rename", Two},
    {"renamenx", Two},
    {"copy", Two},
    {"move", One},
    {"sort", One},
    {"sort_ro", One},
    {"object", Second},
    {"memory", Second},
    // lists
    {"lpush", ValuesFrom(1, 1)},
    {"rpush", ValuesFrom(1, 1)},
    {"lpushx", ValuesFrom(1, 1)},
    {"rpushx", ValuesFrom(1, 1)},
    {"lpop", One},
    {"rpop", One},
    {"llen", One},
    {"lindex", One},
    {"lset", ValueAt(2)},
    {"linsert", ValueAt(3)},
    {"lrange", One},
    {"ltrim", One},
    {"lrem", One},
    {"lpos", One},
    {"rpoplpush", Two},
    {"lmove", Two},
    {"blmove", Two},
    {"brpoplpush", Two},
    {"blpop", Blocking},
    {"brpop", Blocking},
    {"lmpop", Count0},
    {"blmpop", Count1},
    // sets
    {"sadd", ValuesFrom(1, 1)},
    {"srem", One},
    {"smembers", One},
    {"sismember", One},
    {"smismember", One},
    {"scard", One},
    {"spop", One},
    {"srandmember", One},
    {"sscan", One},
    {"smove", Two},
    {"sdiff", All},
    {"sinter", All},
    {"sunion", All},
    {"sdiffstore", All},
    {"sinterstore", All},
    {"sunionstore", All},
    {"sintercard", Count0},
    // hashes
    {"hset", ValuesFrom(2, 2)},
    {"hmset", ValuesFrom(2, 2)},
    {"hsetnx", ValueAt(2)},
    {"hget", One},
    {"hmget", One},
    {"hdel", One},
    {"hlen", One},
    {"hstrlen", One},
    {"hkeys", One},
    {"hvals", One},
    {"hgetall", One},
    {"hexists", One},
    {"hincrby", One},
    {"hincrbyfloat", One},
    {"hrandfield", One},
    {"hscan", One},
    // sorted sets
    {"zadd", Spec{Keys::kRange, 0, 0, 1, Values::kZadd}},
    {"zincrby", One},
    {"zrem", One},
    {"zcard", One},
    {"zcount", One},
    {"zlexcount", One},
    {"zscore", One},
    {"zmscore", One},
    {"zrank", One},
    {"zrevrank", One},
    {"zrange", One},
    {"zrangebyscore", One},
    {"zrevrangebyscore", One},
    {"zrangebylex", One},
    {"zrevrangebylex", One},
    {"zrevrange", One},
    {"zremrangebyrank", One},
    {"zremrangebyscore", One},
    {"zremrangebylex", One},
    {"zpopmin", One},
    {"zpopmax", One},
    {"zrandmember", One},
    {"zscan", One},
    {"bzpopmin", Blocking},
    {"bzpopmax", Blocking},
    {"zrangestore", Two},
    {"zunionstore", DestCount1},
    {"zinterstore", DestCount1},
    {"zdiffstore", DestCount1},
    {"zunion", Count0},
    {"zinter", Count0},
    {"zdiff", Count0},
    {"zintercard", Count0},
    {"zmpop", Count0},
    {"bzmpop", Count1},
    // hyperloglog, geo
    {"pfadd", ValuesFrom(1, 1)},
    {"pfcount", All},
    {"pfmerge", All},
    {"geoadd", One},
    {"geopos", One},
    {"geodist", One},
    {"geohash", One},
    {"georadius", One},
    {"georadius_ro", One},
    {"georadiusbymember", One},
    {"georadiusbymember_ro", One},
    {"geosearch", One},
    {"geosearchstore", Two},
    // streams
    {"xadd", Spec{Keys::kRange, 0, 0, 1, Values::kXadd}},
    {"xlen", One},
    {"xrange", One},
    {"xrevrange", One},
    {"xdel", One},
    {"xtrim", One},
    {"xack", One},
    {"xclaim", One},
    {"xautoclaim", One},
    {"xpending", One},
    {"xsetid", One},
    {"xread", Streams},
    {"xreadgroup", Streams},
    // scripts and functions
    {"eval", Count1},
    {"evalsha", Count1},
    {"eval_ro", Count1},
    {"evalsha_ro", Count1},
    {"fcall", Count1},
    {"fcall_ro", Count1},
};

// Returns the row's spec, or nullptr for a verb not in the table; that miss is cached as well. A
// cache hit compares address and length but not the characters, so callers must pass text that
// stays unchanged at its address: a reused buffer could return the spec of an earlier verb of the
// same length.
const Spec* Lookup(std::string_view verb) {
  // Built once, on the first call. Its keys and pointers refer to kRows, which lives as long as
  // the program, so nothing in it can dangle.
  static const std::unordered_map<std::string_view, const Spec*> byName = [] {
    std::unordered_map<std::string_view, const Spec*> m;
    for (const Row& r : kRows) m.emplace(r.name, &r.spec);
    return m;
  }();
  // The verbs are the command table's static texts: the last few looked up
  // are remembered by address, so a run of one command hashes nothing.
  struct Hit {
    const char* data = nullptr;
    std::size_t size = 0;
    const Spec* spec = nullptr;
  };
  thread_local Hit last;
  if (last.data == verb.data() && last.size == verb.size() && last.data != nullptr) return last.spec;
  thread_local std::array<Hit, 64> hits;
  // The low address bits are dropped to spread the texts over the slots. Two verbs may share a
  // slot; the comparison below tells them apart, and the later one takes the slot over.
  Hit& h = hits[(reinterpret_cast<uintptr_t>(verb.data()) >> 3) % hits.size()];
  // Copied before the check so that a hit leaves this verb in last; on a miss it is overwritten
  // below.
  last = h;
  if (h.data == verb.data() && h.size == verb.size() && h.data != nullptr) return h.spec;
  auto it = byName.find(verb);
  const Spec* s = it == byName.end() ? nullptr : it->second;
  h = Hit{verb.data(), verb.size(), s};
  last = h;
  return s;
}

// Folds ASCII letters of the first argument only, so the second must already be lower case.
bool EqualsFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A non-negative decimal count, or -1.
int64_t Count(std::string_view s) {
  int64_t n = -1;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number: "2x" stops before the end and is refused, as are an empty
  // text, an overflow and "-1".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n < 0) return -1;
  return n;
}

// Position of a possibly negative index among n arguments; -1 when outside.
int64_t Resolve(int64_t at, std::size_t n) {
  // With n = 3, -1 gives 2 and -2 gives 1, while -4 and 3 are outside and give -1.
  const int64_t p = at < 0 ? static_cast<int64_t>(n) + at : at;
  return p >= 0 && p < static_cast<int64_t>(n) ? p : -1;
}

// Steps over the options to the entry id at i, then reports each second argument after it. For "s
// MAXLEN ~ 1000 * f1 v1", i ends at 4 and the first value is at 6. Each look at args[i] is
// guarded, since a command cut short can leave i past the end.
void VisitXadd(std::span<const std::string_view> args, KeyVisitor& v) {
  // XADD key [NOMKSTREAM] [MAXLEN|MINID [=|~] threshold [LIMIT count]] id field value ...
  std::size_t i = 1;
  if (i < args.size() && EqualsFold(args[i], "nomkstream")) ++i;
  if (i < args.size() && (EqualsFold(args[i], "maxlen") || EqualsFold(args[i], "minid"))) {
    ++i;
    if (i < args.size() && (args[i] == "=" || args[i] == "~")) ++i;
    ++i;  // the threshold
    if (i < args.size() && EqualsFold(args[i], "limit")) i += 2;
  }
  // Accepted after the trimming options as well as before them.
  if (i < args.size() && EqualsFold(args[i], "nomkstream")) ++i;
  // i is the entry id and i + 1 the first field name. A last field without a value is not
  // reported.
  for (std::size_t p = i + 2; p < args.size(); p += 2) v.Value(0, p);
}

void VisitZadd(std::span<const std::string_view> args, KeyVisitor& v) {
  // ZADD key [NX|XX] [GT|LT] [CH] [INCR] score member ...
  std::size_t i = 1;
  // The options may come in any order and number; the first argument that is none of them is taken
  // as the first score.
  while (i < args.size() &&
         (EqualsFold(args[i], "nx") || EqualsFold(args[i], "xx") || EqualsFold(args[i], "gt") ||
          EqualsFold(args[i], "lt") || EqualsFold(args[i], "ch") || EqualsFold(args[i], "incr")))
    ++i;
  // i is a score and i + 1 its member: "z NX CH 1 m1 2 m2" stops at i = 3 and reports positions 4
  // and 6.
  for (std::size_t p = i + 1; p < args.size(); p += 2) v.Value(0, p);
}

}  // namespace

bool HasKeys(std::string_view verb) { return Lookup(verb) != nullptr; }

// Reads only the table, not the arguments, so the caller must still check that argument 0 and
// valuePos exist. valuePos is left untouched when the result is false.
bool SingleKey(std::string_view verb, int& valuePos) {
  const Spec* s = Lookup(verb);
  if (s == nullptr || s->keys != Keys::kRange || s->first != 0 || s->last != 0) return false;
  if (s->values == Values::kNone) {
    valuePos = -1;
    return true;
  }
  // Only a single fixed value fits the one position returned; runs such as those of RPUSH need
  // VisitKeys.
  if (s->values == Values::kFrom && s->vstep == 0) {
    valuePos = s->vfrom;  // NOLINT(bugprone-signed-char-misuse): a table position, kept signed
    return true;
  }
  return false;
}

// Keys are reported before values, and positions rise within each group. A visitor may therefore
// gather the values of one key until keyPos changes.
void VisitKeys(std::string_view verb, std::span<const std::string_view> args, KeyVisitor& v) {
  const Spec* s = Lookup(verb);
  if (s == nullptr || args.empty()) return;
  const std::size_t n = args.size();
  switch (s->keys) {
    case Keys::kRange: {
      const int64_t first = Resolve(s->first, n);
      const int64_t last = Resolve(s->last, n);
      // A last that resolves to -1 needs no test of its own, because the loop then does not run:
      // BLPOP with one argument reports no key.
      if (first < 0) break;
      for (int64_t p = first; p <= last; p += s->step) v.Key(static_cast<std::size_t>(p));
      break;
    }
    case Keys::kNumKeys: {
      if (s->last == 1) v.Key(0);
      // NOLINTNEXTLINE(bugprone-signed-char-misuse): a table position, never negative for counted keys
      const std::size_t at = static_cast<std::size_t>(s->first);
      if (at >= n) break;
      const int64_t count = Count(args[at]);
      if (count < 0) break;
      // The count comes from the command, so it is capped at n before the addition, which then
      // cannot overflow. "script 99 a" has n = 3 and at = 1: end becomes 5, and p < n leaves only
      // position 2.
      const std::size_t end =
          at + 1 + static_cast<std::size_t>(std::min<int64_t>(count, static_cast<int64_t>(n)));
      for (std::size_t p = at + 1; p < end && p < n; ++p) v.Key(p);
      break;
    }
    case Keys::kStreams: {
      std::size_t i = 0;
      while (i < n && !EqualsFold(args[i], "streams")) ++i;
      if (i == n) break;
      // The keyword is followed by the keys and then as many ids. In "COUNT 2 STREAMS s1 s2 0 0",
      // i is 2 and rest is 4, so the keys are at 3 and 4.
      const std::size_t rest = n - i - 1;
      for (std::size_t p = i + 1; p < i + 1 + rest / 2; ++p) v.Key(p);
      break;
    }
  }
  switch (s->values) {
    case Values::kNone:
      break;
    case Values::kFrom:
      if (s->vstep == 0) {
        // The value may be absent, as in SETEX with only "k 10", where position 2 is not below n =
        // 2.
        if (static_cast<std::size_t>(s->vfrom) < n) v.Value(0, static_cast<std::size_t>(s->vfrom));
      } else {
        // NOLINTNEXTLINE(bugprone-signed-char-misuse): value positions in the table are never negative
        for (std::size_t p = static_cast<std::size_t>(s->vfrom); p < n;
             p += static_cast<std::size_t>(s->vstep))
          v.Value(0, p);
      }
      break;
    case Values::kPairs:
      // Each value is tied to the key just before it; a last key without a value is still a key
      // above but reports no value.
      for (std::size_t p = 0; p + 1 < n; p += 2) v.Value(p, p + 1);
      break;
    case Values::kXadd:
      VisitXadd(args, v);
      break;
    case Values::kZadd:
      VisitZadd(args, v);
      break;
  }
}

}  // namespace bm::keystats
