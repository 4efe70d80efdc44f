// Latency histogram with bounded memory, for runs of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::load {

// Owns its bucket counts. Log-linear buckets: exact below 128 us, then 64 buckets per
// power of two, so a reported quantile is within 0.8% of the true value. Not
// thread-safe; one per scenario.
class CHistogram {
 public:
  CHistogram();

  void Record(uint64_t micros);
  void Merge(const CHistogram& other);

  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  double mean() const { return count_ ? static_cast<double>(sum_) / count_ : 0.0; }
  // The value at quantile q (0 < q <= 1), in microseconds; 0 when empty.
  uint64_t Quantile(double q) const;

  static size_t BucketOf(uint64_t micros);
  // The middle of the bucket's range.
  static uint64_t ValueOf(size_t bucket);

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t max_ = 0;
};

}  // namespace qor::load
