// Compact event records, handed on in batches.
//
// A decoder writes one EventRecord per timed command into the batch of its
// connection; the bytes of the records (digests, what their texts are made
// of) lie in the batch's byte arena, and the client endpoint is the
// batch's, once. A record's text is made only when asked for (a sample, a
// query-log row, a text filter): the decoder keeps the command's words as
// they came, and the batch's text maker turns them into the text. A batch
// is handed on whole, as one value of the query-event queue, and shared
// read-only by its consumers (the metrics task, sampling, reports). Batches
// are recycled with their storage (Acquire), so a steady flow of commands
// allocates nothing.
//
// RecordView is the QueryEvent interface over one record, for consumers
// that take events one by one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/query_event.h"

namespace bm::query {

// A range of a batch's bytes.
struct ByteRange {
  uint32_t at = 0;
  uint32_t len = 0;
};

struct EventRecord {
  uint64_t query_id = 0;
  TimePoint timestamp{};  // the capture time of the request
  Duration duration{0};
  std::string_view verb;  // a static text (the command table's name), or the batch's own bytes
  ByteRange digest;
  ByteRange text;  // what the text is made of; empty when text capture is off
  // Bytes of the request and of the reply; 0 while not measured.
  uint32_t request_bytes = 0;
  uint32_t reply_bytes = 0;
  // The reply's error, as a small index of interned codes; 0: none.
  uint16_t error_code = 0;
  bool outside_window = false;  // the duration fell outside the timing window
  bool truncated = false;       // the digest was truncated
  bool blacklisted = false;
  bool has_text = false;  // the text is not empty
};

// Appends the text made of a record's text bytes to out.
using TextMaker = void (*)(std::string_view bytes, std::string& out);

class EventBatch {
 public:
  std::string_view origin() const { return origin_; }
  // The reason given for empty texts (a static text); empty when texts are
  // captured.
  std::string_view text_empty_reason() const { return text_empty_reason_; }
  std::span<const EventRecord> records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  std::string_view bytes(ByteRange r) const { return std::string_view(bytes_).substr(r.at, r.len); }
  std::string_view digest(const EventRecord& r) const { return bytes(r.digest); }
  // Appends the record's text to out.
  void AppendText(const EventRecord& r, std::string& out) const {
    if (r.text.len == 0) return;
    if (text_maker_ != nullptr) {
      text_maker_(bytes(r.text), out);
    } else {
      out.append(bytes(r.text));
    }
  }

  // Filling (before the batch is shared).
  void set_origin(std::string_view o) { origin_.assign(o); }
  void set_text_empty_reason(std::string_view s) { text_empty_reason_ = s; }
  // How texts are made of their bytes; null: the bytes are the text.
  void set_text_maker(TextMaker m) { text_maker_ = m; }
  std::vector<EventRecord>& mutable_records() { return records_; }
  std::string& mutable_bytes() { return bytes_; }
  // Appends s to the arena and returns its range.
  ByteRange Append(std::string_view s) {
    const ByteRange r{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(s.size())};
    bytes_.append(s);
    return r;
  }
  void Clear() {
    origin_.clear();
    text_empty_reason_ = {};
    text_maker_ = nullptr;
    records_.clear();
    bytes_.clear();
  }

 private:
  std::string origin_;
  std::string_view text_empty_reason_;
  TextMaker text_maker_ = nullptr;
  std::vector<EventRecord> records_;
  std::string bytes_;
};

using EventBatchPtr = std::shared_ptr<const EventBatch>;

// An empty batch from the recycled ones (a new one when none is free). It
// returns to them when its last owner lets it go.
std::shared_ptr<EventBatch> AcquireBatch();

// Error codes of replies (the first word of an error reply: "ERR",
// "WRONGTYPE", "MOVED", ...), interned process-wide so that a record carries
// a small number: 0 is no error. The common codes have fixed numbers; others
// are added as they are first seen, up to kMaxErrorCodes, after which they
// share kOtherErrorCode ("OTHER"). Codes are at most kMaxErrorCodeLength
// bytes (longer ones are cut). Lookups of a number take no lock.
inline constexpr std::size_t kMaxErrorCodes = 1024;
inline constexpr std::size_t kMaxErrorCodeLength = 32;
inline constexpr uint16_t kOtherErrorCode = 1;
uint16_t InternErrorCode(std::string_view code);
// The code of a number ("" for 0 or a number never given out).
std::string_view ErrorCodeText(uint16_t id);
// Cluster redirections (MOVED, ASK): the command was not failed but sent
// elsewhere.
bool IsRedirectCode(std::string_view code);

// The QueryEvent interface over one record of a batch; valid while the
// batch is. Its text is made at the first Text() (into `scratch` when
// given, whose storage a consumer reuses from view to view), and stays
// valid while the view is and the scratch is not used for another.
class RecordView final : public QueryEvent {
 public:
  RecordView(const EventBatch& b, const EventRecord& r, std::string* scratch = nullptr)
      : b_(&b), r_(&r), scratch_(scratch) {}

  std::string_view Action() const override { return "query"; }
  bool IsBlacklisted() const override { return r_->blacklisted; }
  bool DigestIsTruncated() const override { return r_->truncated; }
  std::string_view Digest() const override { return b_->digest(*r_); }
  Duration GetDuration() const override { return r_->duration; }
  std::string_view Origin() const override { return b_->origin(); }
  uint64_t QueryID() const override { return r_->query_id; }
  std::string_view Text() const override {
    std::string& out = scratch_ != nullptr ? *scratch_ : own_;
    if (!made_) {
      out.clear();
      b_->AppendText(*r_, out);
      made_ = true;
    }
    return out;
  }
  bool TextIsEmpty() const override { return !r_->has_text; }
  std::string_view TextEmptyReason() const override { return b_->text_empty_reason(); }
  TimePoint Timestamp() const override { return r_->timestamp; }
  std::string_view Verb() const override { return r_->verb; }
  bool DurationOutsideWindow() const override { return r_->outside_window; }
  std::string_view Error() const override;

 private:
  const EventBatch* b_;
  const EventRecord* r_;
  std::string* scratch_;
  mutable std::string own_;
  mutable bool made_ = false;
};

// The process-wide queue from the protocol decoders to the fan-out: one
// value per batch; puts wait while it holds its capacity of batches.
using QueryEventQueue = Channel<EventBatchPtr>;
// A batch holds at most this many records (the commands of one connection
// answered together; a longer run is handed on in several batches), which
// bounds what a full queue holds.
inline constexpr std::size_t kMaxBatchRecords = 256;
inline constexpr size_t kQueryEventQueueCapacity = 1024;

// A batch of copies of `events` (a test's or a tool's own events): the
// first event's origin stands for all of them.
EventBatchPtr BatchOf(std::span<const QueryEvent* const> events);
EventBatchPtr BatchOf(const QueryEvent& event);

// Every event of the queued batches, taken without waiting, each as a
// QueryEvent that keeps its batch alive (for tests and tools).
std::vector<QueryEventPtr> TakeEvents(QueryEventQueue& q);
// The events of one batch, the same way.
std::vector<QueryEventPtr> EventsOf(const EventBatchPtr& batch);

}  // namespace bm::query
