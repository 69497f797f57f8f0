// Fuzz target for the reply reader. The input is read whole, then again
// split at every point (and with the elements of top aggregates asked for):
// every reading must see the same replies at the same offsets, never report
// one past the bytes fed, and agree on whether the stream is corrupt.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "resp/reply_reader.h"

namespace {

using bm::resp::ReplyReader;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<uint64_t> ends;  // offset + bytes of every reply
  bool corrupt = false;
};

void FeedAll(ReplyReader& r, std::span<const uint8_t> b, Outcome& out, bool elements) {
  // After an element, Feed is called again even with no bytes left: the
  // element may have completed its reply.
  bool again = false;
  while (!b.empty() || again) {
    again = false;
    std::size_t used = 0;
    const uint64_t before = r.position();
    const ReplyReader::Status st = r.Feed(b, used);
    Check(used <= b.size());
    Check(r.position() == before + used);
    b = b.subspan(used);
    if (st == ReplyReader::Status::kCorrupt) {
      out.corrupt = true;
      return;
    }
    if (st == ReplyReader::Status::kReply) {
      const bm::resp::Reply& x = r.reply();
      Check(x.offset + x.bytes == r.position());
      Check(x.bytes >= 3);
      Check(x.headLen <= bm::resp::kHeadBytes);
      Check(!x.error || !x.Code().empty() || x.headLen == 0 || x.head[0] == ' ' || x.head[0] == '\t');
      Check(!out.ends.empty() ? x.offset == out.ends.back() : x.offset == 0);
      out.ends.push_back(x.offset + x.bytes);
      Check(r.AtBoundary());
      r.ReportElements(elements);
    } else if (st == ReplyReader::Status::kMore) {
      Check(b.empty());
    } else {
      Check(elements);
      again = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> all(data, size);
  ReplyReader whole;
  Outcome ref;
  FeedAll(whole, all, ref, false);
  for (std::size_t cut = 0; cut <= size; ++cut) {
    ReplyReader r;
    r.ReportElements(cut % 2 == 1);
    Outcome o;
    FeedAll(r, all.subspan(0, cut), o, cut % 2 == 1);
    if (!o.corrupt) FeedAll(r, all.subspan(cut), o, cut % 2 == 1);
    Check(o.corrupt == ref.corrupt);
    Check(o.ends == ref.ends);
  }
  return 0;
}
