// Loopback sockets for tests: free ports, a connected client, exact reads
// and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bm::testsupport {

// A loopback port, free for TCP and UDP a moment ago and reserved for this
// process against other test processes (0 if none could be had).
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

// A blocking TCP socket connected to 127.0.0.1:port, or -1.
int Connect(uint16_t port);

// Writes all of data; false when the peer is gone.
bool SendAll(int fd, std::string_view data);

// Reads until exactly `want` bytes arrived or the peer closed.
std::string RecvBytes(int fd, std::size_t want);

// Sends `request` on a connection of its own to 127.0.0.1:port and returns
// everything the peer sent until it closed ("" when it could not connect;
// what came so far when `limit` passed between two reads).
std::string ExchangeUntilClose(uint16_t port, std::string_view request, int limit_seconds = 10);

}  // namespace bm::testsupport
