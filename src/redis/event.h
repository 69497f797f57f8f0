// A short text kept in place, for the decoder's per-shape caches.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "query/query_event.h"

namespace bm::redis {

// A text of an event, kept in place when short (an IPv4 origin, most
// digests), on the heap otherwise; the size of a std::string, with more room
// in place. Copying a short one from another EventText moves a fixed number
// of bytes: no call, no loop.
class EventText {
 public:
  static constexpr std::size_t kInline = 20;

  EventText() = default;
  EventText(const EventText& o) { *this = o; }
  EventText& operator=(const EventText& o) {
    if (this == &o) return *this;
    if (o.len_ <= kInline) {
      len_ = o.len_;
      std::memcpy(inline_, o.inline_, kInline);
      return *this;
    }
    return *this = o.view();
  }
  EventText& operator=(std::string_view s) {
    // Copied before anything is replaced: s may be this text's own view.
    if (s.size() <= kInline) {
      char bytes[kInline] = {};
      if (!s.empty()) std::memcpy(bytes, s.data(), s.size());
      std::memcpy(inline_, bytes, kInline);
    } else {
      std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(s.size());
      std::memcpy(bytes.get(), s.data(), s.size());
      heap_ = std::move(bytes);
    }
    // Origins and digests are far below 4 GiB.
    len_ = static_cast<uint32_t>(s.size());
    return *this;
  }

  std::string_view view() const {
    return std::string_view(len_ <= kInline ? inline_ : heap_.get(), len_);
  }
  bool empty() const { return len_ == 0; }

 private:
  uint32_t len_ = 0;
  char inline_[kInline] = {};
  std::unique_ptr<char[]> heap_;
};

}  // namespace bm::redis
