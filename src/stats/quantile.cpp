#include "stats/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bm::stats {

QuantileStream QuantileStream::NewTargeted(std::vector<double> targets, double epsilon) {
  return QuantileStream(std::move(targets), epsilon);
}

QuantileStream::QuantileStream(std::vector<double> targets, double epsilon)
    : targets_(std::move(targets)), epsilon_(epsilon) {}

double QuantileStream::f(double r) const {
  double m = std::numeric_limits<double>::max();
  for (const double q : targets_) {
    const double v = (r >= q * n_) ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    m = std::min(m, v);
  }
  return m;
}

void QuantileStream::insert(double value, double width, double delta) {
  b_.push_back({value, width, delta});
  sorted_ = false;
  if (b_.size() >= kBufferSize) {
    flush();
    compress();
  }
}

void QuantileStream::flush() {
  if (!sorted_) {
    std::sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
    sorted_ = true;
  }
  merge();
  b_.clear();
}

void QuantileStream::merge() {
  // Both lists are sorted: each sample goes before the first entry with a
  // greater value, and the next sample is placed after it.
  size_t j = 0;
  for (const Sample& s : b_) {
    while (j < l_.size() && l_[j].Value <= s.Value) ++j;
    if (j < l_.size()) {
      // The sample's rank is known no better than that of the entry it goes
      // before: it takes that entry's uncertainty. (The error bound f at
      // ranks far below the target exceeds the whole stream, and an
      // uncertainty that large made the query stop at the smallest values.)
      const Sample& next = l_[j];
      const double delta = std::max(0.0, next.Width + next.Delta - 1);
      l_.insert(l_.begin() + static_cast<std::ptrdiff_t>(j), Sample{s.Value, s.Width, delta});
    } else {
      l_.push_back(Sample{s.Value, s.Width, 0});
    }
    n_ += s.Width;
    ++j;
  }
}

void QuantileStream::compress() {
  if (l_.size() < 2) return;
  size_t xi = l_.size() - 1;
  Sample x = l_[xi];
  double r = n_ - 1 - x.Width;
  for (size_t k = l_.size() - 1; k-- > 0;) {
    const Sample c = l_[k];
    if (c.Width + x.Width + x.Delta <= f(r)) {
      x.Width += c.Width;
      l_[xi] = x;
      l_.erase(l_.begin() + static_cast<std::ptrdiff_t>(k));
      --xi;
    } else {
      x = c;
      xi = k;
    }
    r -= c.Width;
  }
}

double QuantileStream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    if (!sorted_) {
      std::sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
      sorted_ = true;
    }
    auto i = static_cast<size_t>(static_cast<double>(b_.size()) * q);
    if (i > 0) --i;
    i = std::min(i, b_.size() - 1);
    return b_[i].Value;
  }
  if (!b_.empty()) flush();
  double t = std::ceil(q * n_);
  t += std::ceil(f(t) / 2);
  // r counts the widths of the entries up to and including p.
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t k = 1; k < l_.size(); ++k) {
    const Sample& c = l_[k];
    r += p->Width;
    if (r + c.Width + c.Delta > t) return p->Value;
    p = &c;
  }
  return p->Value;
}

}  // namespace bm::stats
