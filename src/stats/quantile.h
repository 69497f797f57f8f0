// A targeted-quantile stream (biased quantiles with one epsilon for all
// targets). Observations are buffered 500 at a time, then sorted, merged
// into the summary and compressed. Not thread-safe: one owner.
#pragma once

#include <cstddef>
#include <vector>

namespace bm::stats {

class QuantileStream {
 public:
  struct Sample {
    double Value;
    double Width;
    double Delta;
  };

  static constexpr size_t kBufferSize = 500;

  // Targets are quantiles in (0, 1); epsilon is the allowed relative rank
  // error (0.01 for per-family latencies, 0.001 for the all-queries family).
  static QuantileStream NewTargeted(std::vector<double> targets, double epsilon);

  void Insert(double value) { insert(value, 1, 0); }
  void insert(double value, double width, double delta);
  double Query(double q);

  // Total width merged into the summary so far (the buffer excluded).
  double merged() const { return n_; }
  size_t summary_size() const { return l_.size(); }

 private:
  QuantileStream(std::vector<double> targets, double epsilon);

  double f(double r) const;
  void flush();
  void merge();
  void compress();

  std::vector<double> targets_;
  double epsilon_;
  double n_ = 0;
  std::vector<Sample> l_;
  std::vector<Sample> b_;
  bool sorted_ = true;
};

}  // namespace bm::stats
