// Connections to the local aggregator agent.
//
//   auto c = NewClient("auto", "/run/aggr.sock");   // UNIX stream
//   auto c = NewClient("auto", "127.0.0.1:8125");   // UDP datagrams
//   auto c = NewClient("auto", "STA_test_dummy");   // in-memory sink
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::aggregator {

class Client {
 public:
  virtual ~Client() = default;
  virtual std::string Addr() const = 0;
  virtual Status Close() = 0;
  virtual bool IsPacketOriented() const = 0;
  // Forgets the current connection, if any, so the next Write reconnects.
  virtual void Reset() = 0;
  // Returns the number of bytes written.
  virtual Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
};

inline constexpr std::string_view kMemorySinkAddress = "STA_test_dummy";

// kind: "udp", "udp4", "udp6", "unix" or "auto" (unix for an address that
// begins with "/", else udp). "STA_test_dummy" is the in-memory sink
// whatever the kind.
Result<std::unique_ptr<Client>> NewClient(std::string_view kind, std::string_view address);

// What the in-memory sink holds: every write, each ending in a line feed.
std::string MemorySinkContents();

}  // namespace bm::aggregator
