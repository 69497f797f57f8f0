/*
 * Turns queries into rows of comma-separated text and appends them to a file through a buffer in
 * memory. LogQuery formats the time and id and hands four fields to QueryLog::Write, which quotes
 * them straight into buffer_ and writes it out once it reaches capacity_. Flush, called on ticks
 * by the task from StartQueryLogFlusher, and Close write out the rest. These three take mu_ before
 * they call FlushLocked, so a flush never meets a half-built row.
 */
#include "sampling/query_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "log/log.h"
#include "log/writer.h"
#include "text/text.h"

namespace bm::sampling {

namespace {

// The first code point of s when s starts with a valid UTF-8 sequence of two
// or three bytes (the only lengths of the white space beyond ASCII), else 0.
char32_t FirstWideRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The lead byte gives its low five bits, the next its low six: C2 A0 becomes (0x02 << 6) | 0x20
  // = 0xA0, the no-break space.
  if (s.size() >= 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80) {
    return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (s.size() >= 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  return 0;
}

bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      break;
  }
  const char32_t r = FirstWideRune(s);
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(field);
}

}  // namespace

std::string FormatTime(query::TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder: -1 ns gives
  // secs 0 and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 1 ns is 000000001, while 100 ms is
    // 100000000, cut to 1.
    std::string digits = Sprintf("%09d", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  const long off = tm.tm_gmtoff;
  // Without the sign, quotient and remainder are both positive: -10800 s gives 180 minutes and
  // -0300, 19800 s gives 330 and +0530.
  const long abs_min = (off < 0 ? -off : off) / 60;
  const std::string offset = Sprintf("%s%02d%02d", off < 0 ? "-" : "+", abs_min / 60, abs_min % 60);
  out += ' ';
  out += offset;
  out += ' ';
  // A zone without an abbreviation is named by its offset.
  out += (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') ? std::string_view(tm.tm_zone)
                                                          : std::string_view(offset);
  return out;
}

void AppendCsvField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string CsvRecord(std::span<const std::string_view> fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendCsvField(out, fields[i]);
  }
  out += '\n';
  return out;
}

// ---- QueryLog ----------------------------------------------------------------

::bm::Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path, int64_t buffer_size) {
  // In append mode each write lands at the end of the file, so reopening a log keeps its earlier
  // rows.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Err(Sprintf("open %s: %s", path, log::ErrnoText(errno)));
  return std::make_unique<QueryLog>(fd, buffer_size);
}

QueryLog::QueryLog(int fd, int64_t buffer_size)
    : fd_(fd),
      capacity_(buffer_size > static_cast<int64_t>(kMinBuffer) ? static_cast<size_t>(buffer_size)
                                                               : kMinBuffer) {
  buffer_.reserve(capacity_);
}

QueryLog::~QueryLog() { (void)Close(); }

Status QueryLog::Write(std::span<const std::string_view> fields) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Err("query log is closed");
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) buffer_ += ',';
    AppendCsvField(buffer_, fields[i]);
  }
  buffer_ += '\n';
  // Checked after the whole row is in, so the buffer may pass capacity_, and a row larger than
  // that goes out at once.
  if (buffer_.size() < capacity_) return Ok();
  return FlushLocked();
}

Status QueryLog::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Ok();
  return FlushLocked();
}

// The caller holds mu_ and has checked fd_; locking again here would deadlock, as std::mutex is
// not recursive.
Status QueryLog::FlushLocked() {
  if (buffer_.empty()) return Ok();
  Status s = log::WriteAll(fd_, buffer_);
  // Rows that could not be written are dropped: keeping them would only make
  // every later row fail behind them.
  buffer_.clear();
  return s;
}

Status QueryLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Ok();
  // The last rows go out while fd_ is still open. A flush error wins over one from close, and fd_
  // becomes -1 either way, so a second Close, such as the destructor's, does nothing.
  Status s = FlushLocked();
  if (::close(fd_) != 0 && s.ok()) s = Err(Sprintf("close: %s", log::ErrnoText(errno)));
  fd_ = -1;
  return s;
}

std::unique_ptr<QueryLog> OpenQueryLog(const std::string& path, int64_t buffer_size) {
  auto log = QueryLog::Open(path, buffer_size);
  if (!log) {
    log::Debugf("couldn't open %s to log queries", path);
    return nullptr;
  }
  return std::move(*log);
}

void LogQuery(QueryLog& log, const query::QueryEvent& e, query::TimePoint now) {
  const query::TimePoint ts = query::IsZero(e.Timestamp()) ? now : e.Timestamp();
  // time and id are named locals because fields holds only views, which must stay valid until
  // Write returns.
  const std::string time = FormatTime(ts);
  const std::string id = std::to_string(e.QueryID());
  const std::string_view fields[] = {time, id, e.Digest(), e.Text()};
  if (!log.Write(fields).ok()) log::Debugf("Couldn't log query %v", e.QueryID());
}

void FlushOnTicks(QueryLog& log, Channel<ticker::TimePoint>& ticks) {
  while (ticks.Take()) {
    if (Status s = log.Flush(); !s.ok()) log::Warnf("Couldn't flush the query log: %v", s.error().message());
  }
}

Task StartQueryLogFlusher(QueryLog& log, ticker::Ticker& ticker) {
  std::shared_ptr<ticker::Subscriber> sub = ticker.Subscribe("CsvWriter");
  // The lambda shares ownership of the subscriber but only refers to log. Leave unsubscribes once
  // FlushOnTicks has returned.
  return Task::Go("CsvWriter", [&log, sub] {
    struct Leave {
      ticker::Subscriber& s;
      ~Leave() { s.Unsubscribe(); }
    } leave{*sub};
    FlushOnTicks(log, sub->C());
  });
}

}  // namespace bm::sampling
