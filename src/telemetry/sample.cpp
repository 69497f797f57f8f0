/*
 * Implements a 32-bit timestamp, the check of raw metric type codes and the filling of a sample's
 * point map. RandomlyWithinNext spreads work over a window without shared state, because equal
 * inputs hash to the same second.
 */
#include "telemetry/sample.h"

#include <openssl/evp.h>

#include <array>

#include "base/fault.h"

namespace bm::telemetry {

Ts Ts::Now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return Ts(static_cast<uint32_t>(secs.count()));
}

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s_));
}

Ts Ts::RandomlyWithinNext(uint32_t window, std::initializer_list<uint32_t> salts) const {
  BM_CHECK(window >= 1, "RandomlyWithinNext needs a window of at least one second");
  uint32_t x = s_;
  // Only the first salt counts; the sum wraps at 32 bits like the rest of the arithmetic.
  if (salts.size() > 0) x += *salts.begin();
  const std::array<unsigned char, 4> be = {static_cast<unsigned char>(x >> 24),
                                           static_cast<unsigned char>(x >> 16),
                                           static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  BM_CHECK(EVP_Digest(be.data(), be.size(), md.data(), &len, EVP_md5(), nullptr) == 1, "MD5 failed");
  const uint32_t r = (uint32_t{md[0]} << 24) | (uint32_t{md[1]} << 16) | (uint32_t{md[2]} << 8) | md[3];
  // With s_ 1000, window 60 and r 125, the remainder is 5 and the result 1005.
  return Ts(s_ + r % window);
}

bool IsValidMetricType(uint8_t code) {
  switch (static_cast<MetricType>(code)) {
    case MetricType::kCount:
    case MetricType::kDelta:
    case MetricType::kGauge:
    case MetricType::kDuration:
      return true;
  }
  return false;
}

void Sample::Set(std::string name, double value, MetricType type) {
  // The name is copied here because the next line moves it into the map key.
  Specimen s{name, value, static_cast<uint8_t>(type)};
  Points.insert_or_assign(std::move(name), std::move(s));
}

}  // namespace bm::telemetry
