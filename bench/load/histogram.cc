/*
 * Counts microsecond values in a fixed array of buckets, so memory does not grow with the number
 * of recordings. Record and Merge add to the counts, while Quantile walks them upwards until it
 * reaches the wanted rank. BucketOf and ValueOf must agree on the layout, because a rank is found
 * by bucket and reported through ValueOf.
 */
#include "bench/load/histogram.h"

#include <algorithm>
#include <cmath>

namespace qor::load {

namespace {
constexpr int kSubBits = 6;  // 64 buckets per power of two
constexpr uint64_t kLinear = 2u << kSubBits;
constexpr int kMaxShift = 64 - (kSubBits + 1);
constexpr size_t kBuckets = kLinear + kMaxShift * (1u << kSubBits);
}  // namespace

CHistogram::CHistogram() : buckets_(kBuckets, 0) {}

size_t CHistogram::BucketOf(uint64_t v) {
  if (v < kLinear) return static_cast<size_t>(v);
  int bits = 64 - __builtin_clzll(v);
  int shift = bits - (kSubBits + 1);
  uint64_t top = v >> shift;  // in [64, 128)
  // For 1000, bits is 10, shift 3 and top 125, giving bucket 128 + 128 + 61 = 317; ValueOf(317)
  // returns 1004, the middle of 1000 to 1007.
  return kLinear + (shift - 1) * (1u << kSubBits) + (top - (1u << kSubBits));
}

uint64_t CHistogram::ValueOf(size_t bucket) {
  if (bucket < kLinear) return bucket;
  size_t rel = bucket - kLinear;
  int shift = static_cast<int>(rel >> kSubBits) + 1;
  uint64_t top = (rel & ((1u << kSubBits) - 1)) + (1u << kSubBits);
  return (top << shift) + (uint64_t{1} << (shift - 1));
}

void CHistogram::Record(uint64_t micros) {
  ++buckets_[BucketOf(micros)];
  ++count_;
  sum_ += micros;
  max_ = std::max(max_, micros);
}

void CHistogram::Merge(const CHistogram& other) {
  for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  max_ = std::max(max_, other.max_);
}

uint64_t CHistogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  rank = std::clamp<uint64_t>(rank, 1, count_);
  if (rank == count_) return max_;
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    // A bucket's middle can exceed the largest value recorded, so it is capped.
    if (seen >= rank) return std::min(ValueOf(i), max_);
  }
  return max_;
}

}  // namespace qor::load
