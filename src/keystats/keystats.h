// Key statistics of the traffic: the hot keys and the big values of each
// server, per minute (or for a whole capture), from the keys and the value
// lengths of the commands as they are decoded.
//
// The decoder calls ServerStats::Observe for every command with its verb and
// arguments (and, for a command read as a long message, the true lengths of
// its arguments). Per server and window it keeps:
//   - a Summary (summary.h) of the keys, every key of multi-key commands
//     (key_spec.h), counted by verb;
//   - the largest values written (at least kMinBigValue bytes; the largest
//     per key), with key, verb and bytes, in a fixed list;
//   - the bytes moved per verb: request bytes are the lengths of the command
//     word and its arguments (no payload is kept).
// Memory is fixed per server: slots are made when the server is first seen,
// and key texts are kept cut at Summary::kKeyBytes.
//
// Threads: Observe may be called from any thread (a lock per server);
// Take from another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keystats/summary.h"

namespace bm::keystats {

inline constexpr std::size_t kDefaultHotKeys = 100;
inline constexpr std::size_t kDefaultBigValues = 10;
inline constexpr uint64_t kMinBigValue = 1024;
inline constexpr std::size_t kMaxServers = 64;
// Finished windows a server keeps until they are taken; older ones are dropped.
inline constexpr std::size_t kMaxFinished = 5;

// Slots behind `shown` hot keys: ten times as many (at least 1000), so that
// the error bound (at most total / slots) stays small beside the counts
// shown.
std::size_t SlotsFor(std::size_t shown);

struct Options {
  std::size_t hotKeys = kDefaultHotKeys;
  std::size_t bigValues = kDefaultBigValues;
  // The length of a window; 0 for one window over everything observed.
  int64_t windowSeconds = 60;
};

struct BigValue {
  std::string key;
  std::string verb;
  uint64_t bytes = 0;
  std::string direction;  // "request" or "reply"
};

struct FamilyBytes {
  uint64_t commands = 0;
  uint64_t requestBytes = 0;
  uint64_t replyBytes = 0;
};

struct HotKey {
  std::string key;
  uint64_t count = 0;
  uint64_t error = 0;
  std::map<std::string, uint64_t> verbs;
};

// What one server's window holds, as handed on.
struct Window {
  std::string server;
  int64_t start = 0;                // Unix seconds of the window's start; 0 for a whole capture
  uint64_t keysCounted = 0;         // occurrences of keys counted in the summary
  uint64_t errorBound = 0;          // every hot key's count exceeds its true count by at most this
  std::vector<HotKey> hotKeys;      // by count, largest first
  std::vector<BigValue> bigValues;  // by bytes, largest first
  std::map<std::string, FamilyBytes> families;  // by verb
  bool empty() const { return keysCounted == 0 && families.empty(); }
};

// A lock for the few instructions of one observation: taken by one capture
// thread nearly always, so it spins (and yields) rather than sleeps.
class SpinLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

class ServerStats {
 public:
  ServerStats(std::string server, const Options& o);

  // One decoded command. `lengths`, when not empty, gives the true length of
  // each argument (args may then hold stand-ins for values not kept). An
  // inline command ("GET k" as one line, no args) has its words after the
  // first taken as the arguments.
  void Observe(std::string_view verb, std::string_view command, std::span<const std::string_view> args,
               std::span<const uint32_t> lengths, std::chrono::system_clock::time_point ts);

  // Moves the windows that ended before `before` (Unix seconds; every
  // window when INT64_MAX) into out.
  void Take(int64_t before, std::vector<Window>& out);

  const std::string& server() const { return server_; }

 private:
  struct Big {
    uint64_t hash = 0;
    uint64_t bytes = 0;
    std::string_view verb;
    bool reply = false;
    uint16_t keyLen = 0;
    char key[Summary::kKeyBytes];
  };
  struct Family {
    std::string_view verb;
    FamilyBytes bytes;
  };
  static constexpr std::size_t kFamilies = 128;

  void close();  // the current window becomes a finished one
  void offerBig(std::string_view key, std::string_view verb, uint64_t bytes, bool reply);
  FamilyBytes& family(std::string_view verb);

  const std::string server_;
  const Options options_;
  SpinLock mu_;
  int64_t start_ = -1;                         // of the current window; -1 before anything was seen
  int64_t windowFromNs_ = 0, windowToNs_ = 0;  // the current window in nanoseconds
  std::string_view lastVerb_;                  // the verb counted last, and its bytes
  FamilyBytes* lastFamily_ = nullptr;
  Summary summary_;
  std::vector<Big> big_;  // fixed size, options_.bigValues
  std::size_t bigUsed_ = 0;
  std::vector<Family> families_;  // fixed size kFamilies, by verb address
  std::size_t familiesUsed_ = 0;
  FamilyBytes otherFamily_;
  std::deque<Window> finished_;
};

class KeyStats {
 public:
  explicit KeyStats(const Options& o) : options_(o) {}

  // The statistics of a server endpoint ("127.0.0.1:6379"); beyond
  // kMaxServers servers, one shared entry named "other". The pointer stays
  // valid as long as this object.
  ServerStats* Server(std::string_view endpoint);

  // The windows of every server that ended before `before` (Unix seconds);
  // INT64_MAX for all of them, the current ones included.
  std::vector<Window> Take(int64_t before);

  const Options& options() const { return options_; }

 private:
  const Options options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<ServerStats>> servers_;
};

// The key statistics the decoders feed: set once before capture starts
// (nullptr: off, the default), cleared after capture has ended.
void SetActive(KeyStats* ks);
KeyStats* Active();

}  // namespace bm::keystats
