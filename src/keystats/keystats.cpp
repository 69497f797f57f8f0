/*
 * Counts keys, large written values and bytes per verb for each server, in time windows. KeyStats
 * hands out one ServerStats per endpoint; Observe feeds the command into the current window, and a
 * command from another window first closes that one into a finished list. Take closes windows that
 * are due and empties the list. Observe and Take hold the server's spin lock, which the private
 * helpers rely on.
 */
#include "keystats/keystats.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "keystats/key_spec.h"

namespace bm::keystats {
namespace {

std::atomic<KeyStats*> g_active{nullptr};

int64_t UnixSeconds(std::chrono::system_clock::time_point ts) {
  return std::chrono::duration_cast<std::chrono::seconds>(ts.time_since_epoch()).count();
}

}  // namespace

// 100 shown keys get 1000 slots, 250 get 2500.
std::size_t SlotsFor(std::size_t shown) { return std::max<std::size_t>(1000, shown * 10); }

// Release here pairs with acquire in Active: a thread that sees the pointer also sees the object
// as it was set up. Ownership stays with the caller.
void SetActive(KeyStats* ks) { g_active.store(ks, std::memory_order_release); }
KeyStats* Active() { return g_active.load(std::memory_order_acquire); }

// big_ has at least one entry even when none are asked for, because offerBig reads big_[0] when
// the list is full.
ServerStats::ServerStats(std::string server, const Options& o)
    : server_(std::move(server)),
      options_(o),
      summary_(SlotsFor(o.hotKeys)),
      big_(std::max<std::size_t>(o.bigValues, 1)),
      families_(kFamilies) {}

// Open addressing with linear probing from the slot of the address. The reference stays valid
// because families_ never changes size, which lets Observe keep a pointer to it.
FamilyBytes& ServerStats::family(std::string_view verb) {
  // Verbs are the command table's static texts: told apart by address.
  const auto h = static_cast<std::size_t>(reinterpret_cast<uintptr_t>(verb.data()) >> 3);
  for (std::size_t k = 0; k < kFamilies; ++k) {
    Family& f = families_[(h + k) % kFamilies];
    if (f.verb.data() == verb.data() && f.verb.size() == verb.size()) return f.bytes;
    if (f.verb.data() == nullptr) {
      // Once 64 of the 128 slots are used, new verbs share otherFamily_, while those already
      // placed are still found.
      if (familiesUsed_ * 2 >= kFamilies) break;  // keep probe runs short
      ++familiesUsed_;
      f.verb = verb;
      return f.bytes;
    }
  }
  return otherFamily_;
}

// Keeps the largest values in an unsorted list, with one entry per key and direction, recognised
// by hash alone.
void ServerStats::offerBig(std::string_view key, std::string_view verb, uint64_t bytes, bool reply) {
  if (bytes < kMinBigValue) return;
  const std::size_t cap = big_.size();
  // Mixing in the direction keeps a request and a reply value of one key as two entries.
  const uint64_t h = Summary::Hash(key) ^ (reply ? 0x9e3779b97f4a7c15ull : 0);
  // The smallest entry when full: most offers stop here.
  std::size_t least = 0;
  if (bigUsed_ == cap) {
    for (std::size_t i = 1; i < cap; ++i)
      if (big_[i].bytes < big_[least].bytes) least = i;
  }
  for (std::size_t i = 0; i < bigUsed_; ++i) {
    if (big_[i].hash == h) {
      // The largest value of a key is kept.
      if (bytes > big_[i].bytes) {
        big_[i].bytes = bytes;
        big_[i].verb = verb;
      }
      return;
    }
  }
  std::size_t at = bigUsed_;
  if (bigUsed_ == cap) {
    // On a tie the entry already held stays.
    if (bytes <= big_[least].bytes) return;
    at = least;
  } else {
    ++bigUsed_;
  }
  Big& b = big_[at];
  b.hash = h;
  b.bytes = bytes;
  b.verb = verb;
  b.reply = reply;
  b.keyLen = static_cast<uint16_t>(std::min(key.size(), Summary::kKeyBytes));
  if (b.keyLen != 0) std::memcpy(b.key, key.data(), b.keyLen);
}

void ServerStats::Observe(std::string_view verb, std::string_view command,
                          std::span<const std::string_view> args, std::span<const uint32_t> lengths,
                          std::chrono::system_clock::time_point ts) {
  if (args.empty() && command.find(' ') != std::string_view::npos) {
    thread_local std::vector<std::string_view> words;
    words.clear();
    std::size_t i = command.find(' ');
    while (i < command.size()) {
      while (i < command.size() && command[i] == ' ') ++i;
      const std::size_t j = std::min(command.find(' ', i), command.size());
      if (j > i) words.push_back(command.substr(i, j - i));
      i = j;
    }
    args = words;
    // Any lengths given do not belong to the words just split, so the words' own sizes count.
    lengths = {};
  }
  // Falls back to the argument's own size wherever no length was given for it.
  const auto length = [&](std::size_t i) -> uint64_t {
    return i < lengths.size() ? lengths[i] : args[i].size();
  };
  // Keys and values are visited in order: a value belongs to the key of the
  // values before it until its key changes.
  struct Visitor final : KeyVisitor {
    ServerStats& self;
    std::string_view verb;
    std::span<const std::string_view> args;
    decltype(length)& len;
    std::size_t valueKey = SIZE_MAX;
    uint64_t valueBytes = 0;
    Visitor(ServerStats& s, std::string_view v, std::span<const std::string_view> a, decltype(length)& l)
        : self(s), verb(v), args(a), len(l) {}
    void Key(std::size_t pos) override { self.summary_.Add(args[pos], verb); }
    void Value(std::size_t keyPos, std::size_t valuePos) override {
      // The values of one key are summed and offered as one: RPUSH with two elements of 600 bytes
      // makes 1200 and passes the minimum of 1024, which neither does alone.
      if (keyPos != valueKey) flush();
      valueKey = keyPos;
      valueBytes += len(valuePos);
    }
    void flush() {
      if (valueKey != SIZE_MAX && valueKey < args.size())
        self.offerBig(args[valueKey], verb, valueBytes, false);
      valueKey = SIZE_MAX;
      valueBytes = 0;
    }
  };
  uint64_t bytes = verb.size();
  for (std::size_t i = 0; i < args.size(); ++i) bytes += length(i);

  const int64_t ns = ts.time_since_epoch().count();
  std::lock_guard<SpinLock> lock(mu_);
  if (options_.windowSeconds > 0) {
    // Within the current window (the common case) without a division.
    if (ns < windowFromNs_ || ns >= windowToNs_ || start_ < 0) {
      const int64_t t = UnixSeconds(ts);
      // Rounds down to a multiple of the window length: with 60 seconds, 1700000075 gives
      // 1700000040.
      const int64_t start =
          t - ((t % options_.windowSeconds) + options_.windowSeconds) % options_.windowSeconds;
      if (start != start_) {
        if (start_ >= 0) close();
        start_ = start;
      }
      windowFromNs_ = start * 1000000000;
      windowToNs_ = (start + options_.windowSeconds) * 1000000000;
    }
  } else if (start_ < 0) {
    start_ = 0;
  }
  // Commands come in runs of one verb.
  FamilyBytes& f = lastVerb_.data() == verb.data() && lastFamily_ != nullptr ? *lastFamily_ : family(verb);
  lastVerb_ = verb;
  // Must be cleared whenever the families are, as close does.
  lastFamily_ = &f;
  ++f.commands;
  f.requestBytes += bytes;
  // Most commands have one key and at most one value: no visit.
  if (int valuePos = -1; !args.empty() && SingleKey(verb, valuePos)) {
    summary_.Add(args[0], verb);
    if (valuePos >= 0 && static_cast<std::size_t>(valuePos) < args.size()) {
      if (const uint64_t n = length(static_cast<std::size_t>(valuePos)); n >= kMinBigValue)
        offerBig(args[0], verb, n, false);
    }
    return;
  }
  Visitor v(*this, verb, args, length);
  VisitKeys(verb, args, v);
  // The last key's values are still pending, as no change of key follows them.
  v.flush();
}

// Turns the counters into a Window and resets them. The caller holds the lock and sets start_
// afterwards.
void ServerStats::close() {
  Window w;
  w.server = server_;
  w.start = start_;
  w.keysCounted = summary_.Total();
  w.errorBound = summary_.Bound();
  for (Summary::Entry& e : summary_.Top(options_.hotKeys)) {
    HotKey k;
    k.key = std::move(e.key);
    k.count = e.count;
    k.error = e.error;
    // Added rather than assigned, so entries whose verbs have equal text end up in one sum.
    for (const Summary::VerbCount& v : e.verbs) k.verbs[std::string(v.verb)] += v.count;
    w.hotKeys.push_back(std::move(k));
  }
  for (std::size_t i = 0; i < bigUsed_; ++i) {
    const Big& b = big_[i];
    w.bigValues.push_back(
        BigValue{std::string(b.key, b.keyLen), std::string(b.verb), b.bytes, b.reply ? "reply" : "request"});
  }
  std::sort(w.bigValues.begin(), w.bigValues.end(), [](const BigValue& a, const BigValue& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.key < b.key;
  });
  for (Family& f : families_) {
    if (f.verb.data() == nullptr) continue;
    w.families[std::string(f.verb)] = f.bytes;
    f = Family{};
  }
  if (otherFamily_.commands != 0) w.families["other"] = otherFamily_;
  otherFamily_ = FamilyBytes{};
  familiesUsed_ = 0;
  lastVerb_ = std::string_view();
  // Otherwise the next command of the same verb would count into a slot that no longer has a verb,
  // and the next close would skip it.
  lastFamily_ = nullptr;
  summary_.Clear();
  bigUsed_ = 0;
  if (!w.empty()) {
    finished_.push_back(std::move(w));
    while (finished_.size() > kMaxFinished) finished_.pop_front();
  }
}

// A window of 60 seconds from 1700000040 is handed over once before reaches 1700000100.
void ServerStats::Take(int64_t before, std::vector<Window>& out) {
  std::lock_guard<SpinLock> lock(mu_);
  const bool all = before == std::numeric_limits<int64_t>::max();
  if (start_ >= 0 && (all || start_ + options_.windowSeconds <= before)) {
    close();
    // Marks that no window is open, so the next Observe starts one afresh and does not close an
    // empty one.
    start_ = -1;
    windowFromNs_ = windowToNs_ = 0;
  }
  for (Window& w : finished_) out.push_back(std::move(w));
  finished_.clear();
}

// Searches the list in order under the lock. Entries are held by pointer and not removed, so a
// returned address survives growth of the vector.
ServerStats* KeyStats::Server(std::string_view endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& s : servers_)
    if (s->server() == endpoint) return s.get();
  if (servers_.size() >= kMaxServers) {
    for (const auto& s : servers_)
      if (s->server() == "other") return s.get();
    servers_.push_back(std::make_unique<ServerStats>("other", options_));
    return servers_.back().get();
  }
  servers_.push_back(std::make_unique<ServerStats>(std::string(endpoint), options_));
  return servers_.back().get();
}

std::vector<Window> KeyStats::Take(int64_t before) {
  std::vector<ServerStats*> servers;
  {
    // Only the pointers are copied under this lock; each server is then taken under its own, so
    // Server is not held up meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : servers_) servers.push_back(s.get());
  }
  std::vector<Window> out;
  for (ServerStats* s : servers) s->Take(before, out);
  std::sort(out.begin(), out.end(), [](const Window& a, const Window& b) {
    return a.start != b.start ? a.start < b.start : a.server < b.server;
  });
  return out;
}

}  // namespace bm::keystats
