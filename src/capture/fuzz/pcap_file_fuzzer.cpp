// Fuzz target: a whole capture file, read through the capture handle from an
// open descriptor (as the capture helper's stream is), dispatched, and
// counted. Files cut anywhere and lying record lengths must end cleanly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "capture/pcap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bm::capture;
  const int fd = memfd_create("capture", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (done != size || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return 0;
  }
  auto p = Pcap::OpenOffline("", fd);  // takes the descriptor over
  if (!p.ok()) return 0;
  std::uint64_t bytes = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket* pkt) {
    pkt->IsRequest = pkt->Dest < pkt->Source;
    for (const std::uint8_t b : pkt->Payload) bytes += b;
    return false;
  });
  auto st = (*p)->Getstats();
  if (!st.ok() || st->Captured < st->DecodeErrTotal()) __builtin_trap();
  (*p)->Close();
  return static_cast<int>(bytes & 0);
}
