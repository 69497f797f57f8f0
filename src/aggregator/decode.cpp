/*
 * Turns text datagrams and binary records back into observations, and splits a byte stream into
 * such records. Malformed syntax fails the whole datagram or record, whereas a well-formed
 * observation with an unacceptable value is left out and noted in Refused. RecordStream collects
 * bytes through Feed and hands out a record at a time through Next, using the same decoder as for
 * single records.
 */
#include "aggregator/decode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "aggregator/encoding.h"
#include "text/strconv.h"
#include "text/text.h"

namespace bm::aggregator {
namespace {

// Reads a big-endian number, so 0x00 0x1C gives 28. The caller must have checked that at + bytes
// lies within b.
uint64_t ReadBE(std::span<const uint8_t> b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// True for a value an agent may send; otherwise notes why in *refused.
bool Acceptable(double v, const std::string& what, Refused* refused) {
  if (std::isfinite(v) && std::fabs(v) <= kMaxValue) return true;
  if (refused != nullptr) {
    // Keeps the reason for the first refusal, while count covers them all, also across calls that
    // share one Refused.
    if (refused->count == 0) {
      refused->first = what + (std::isnan(v)   ? ": the value is not a number"
                               : std::isinf(v) ? ": the value is infinite"
                                               : ": the value is out of range");
    }
    ++refused->count;
  }
  return false;
}

// Splits at each single space and keeps empty fields, so a doubled space raises the field count
// instead of being ignored: "a  1" gives "a", "" and "1". The <= in the loop lets a trailing space
// yield a last empty field.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t sp = line.find(' ', start);
    const size_t end = sp == std::string_view::npos ? line.size() : sp;
    out.push_back(line.substr(start, end - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

// The field count decides the layout: with four fields the first is the host and i shifts the rest
// by one; with three the host stays 0. Values that are NaN or infinite pass here and are judged by
// the caller.
Result<Decoded> DecodeLine(std::string_view line) {
  const std::vector<std::string_view> f = Fields(line);
  if (f.size() != 3 && f.size() != 4)
    return Err(Sprintf("line %q: want 3 or 4 fields, got %d", line, f.size()));
  Decoded d;
  size_t i = 0;
  if (f.size() == 4) {
    uint64_t host = 0;
    const auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), host);
    // Checking p against the end rejects trailing characters, as in "42x". Zero is refused because
    // a line without a host is how host 0 is written.
    if (ec != std::errc() || p != f[0].data() + f[0].size() || host == 0) {
      return Err(Sprintf("line %q: bad host id %q", line, f[0]));
    }
    d.obs.Host = host;
    i = 1;
  }
  if (f[i].empty()) return Err(Sprintf("line %q: empty metric name", line));
  d.obs.Name = std::string(f[i]);
  if (f[i + 2].size() != 1 || !telemetry::IsValidMetricType(static_cast<uint8_t>(f[i + 2][0]))) {
    return Err(Sprintf("line %q: bad type %q", line, f[i + 2]));
  }
  d.obs.Type = static_cast<uint8_t>(f[i + 2][0]);
  std::string_view value = f[i + 1];
  const bool duration = d.obs.Type == 't';
  if (duration) {
    // Three characters is the minimum, one digit and the unit.
    if (value.size() < 3 || value.substr(value.size() - 2) != "us") {
      return Err(Sprintf("line %q: duration value %q lacks the us unit", line, value));
    }
    value.remove_suffix(2);
  }
  double v = 0;
  const auto [p, ec] =
      std::from_chars(value.data(), value.data() + value.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != value.data() + value.size()) {
    return Err(Sprintf("line %q: bad value %q", line, value));
  }
  d.obs.Value = duration ? v * 1000 : v;
  return d;
}

}  // namespace

// The size is checked first so that the length field can be read. Text starting with "42" would
// read as length 0x3432 = 13362 and so be taken for a record only at exactly that size.
bool LooksLikeBinaryRecord(std::span<const uint8_t> d) {
  return d.size() >= kBinaryHeaderSize && ReadBE(d, 0, 2) == d.size();
}

Result<std::vector<Decoded>> DecodeTextDatagram(std::string_view datagram, Refused* refused) {
  if (datagram.empty()) return Err("empty datagram");
  std::vector<Decoded> out;
  size_t start = 0;
  while (start < datagram.size()) {
    size_t nl = datagram.find('\n', start);
    if (nl == std::string_view::npos) nl = datagram.size();
    auto d = DecodeLine(datagram.substr(start, nl - start));
    if (!d) return d.error();
    if (Acceptable(d->obs.Value, d->obs.Name, refused)) out.push_back(std::move(*d));
    // After a final line feed start equals the size and the loop ends, but an empty line in the
    // middle is still decoded, and fails for want of fields.
    start = nl + 1;
  }
  return out;
}

Result<std::vector<Decoded>> DecodeBinaryRecord(std::span<const uint8_t> r, Refused* refused) {
  if (r.size() < kBinaryHeaderSize)
    return Err(Sprintf("record of %d bytes is shorter than its header", r.size()));
  const uint64_t len = ReadBE(r, 0, 2);
  if (len != r.size())
    return Err(Sprintf("record length field %d does not match its %d bytes", len, r.size()));
  const uint64_t count = ReadBE(r, 2, 2);
  const uint64_t host = ReadBE(r, 4, 8);
  const auto ts = static_cast<uint32_t>(ReadBE(r, 12, 4));
  std::vector<Decoded> out;
  size_t at = kBinaryHeaderSize;
  // The count comes from the input, so the reservation is capped by how many 10-byte minimum
  // observations the remaining bytes can hold.
  out.reserve(std::min<uint64_t>(count, (r.size() - at) / 10));
  for (uint64_t i = 0; i < count; ++i) {
    // at never exceeds r.size(), because it advances after a length check; the unsigned
    // subtraction therefore cannot wrap.
    if (r.size() - at < 10) return Err(Sprintf("observation %d of %d is cut short", i + 1, count));
    Decoded d;
    d.has_timestamp = true;
    d.obs.Host = host;
    d.obs.Timestamp = telemetry::Ts(ts);
    d.obs.Value = std::bit_cast<double>(ReadBE(r, at, 8));
    d.obs.Type = r[at + 8];
    const size_t n = r[at + 9];
    at += 10;
    if (!telemetry::IsValidMetricType(d.obs.Type)) {
      return Err(Sprintf("observation %d: bad type byte %d", i + 1, static_cast<int>(d.obs.Type)));
    }
    if (r.size() - at < n) return Err(Sprintf("observation %d: name of %d bytes is cut short", i + 1, n));
    d.obs.Name.assign(reinterpret_cast<const char*>(r.data() + at), n);
    at += n;
    // By now at is past the name, so a refused observation does not disturb the reading of the
    // next.
    if (!Acceptable(d.obs.Value, d.obs.Name, refused)) continue;
    out.push_back(std::move(d));
  }
  if (at != r.size()) return Err(Sprintf("%d bytes left over after %d observations", r.size() - at, count));
  return out;
}

void RecordStream::Feed(std::span<const uint8_t> bytes) {
  // What was consumed goes once it is all of the buffer or a sizeable part
  // of it: a stream that always ends inside a record keeps only its tail.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= (64u << 10))) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Returns nullopt both when a record is incomplete and after a length field has broken the stream,
// so a caller looping until nullopt sees that error once.
std::optional<Result<std::vector<Decoded>>> RecordStream::Next(Refused* refused) {
  if (broken_) return std::nullopt;
  const std::span<const uint8_t> rest(buf_.data() + pos_, buf_.size() - pos_);
  if (rest.size() < 2) return std::nullopt;
  const uint64_t len = ReadBE(rest, 0, 2);
  if (len < kBinaryHeaderSize) {
    broken_ = true;
    return Result<std::vector<Decoded>>(
        Err(Sprintf("record length field %d is shorter than the header", len)));
  }
  if (rest.size() < len) return std::nullopt;
  // The position moves before decoding, so a record with bad contents is still stepped over.
  pos_ += len;
  return DecodeBinaryRecord(rest.subspan(0, len), refused);
}

}  // namespace bm::aggregator
