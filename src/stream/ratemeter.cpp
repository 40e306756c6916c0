/*
 * Records a growing byte total in a small ring of samples at least 100 ms apart, and reads its
 * rate as bits per millisecond since a base sample at or before the window's start.
 */
#include "stream/ratemeter.h"

void RateMeter::note(int64_t nowMs, uint64_t total) {
  if (total > total_) {
    total_ = total;
    lastGrowthMs_ = nowMs;
  }
  if (count_ > 0 && nowMs - samples_[(head_ + count_ - 1) % samples_.size()].ms < kStepMs) return;
  if (count_ == samples_.size()) {
    head_ = (head_ + 1) % samples_.size();
    --count_;
  }
  samples_[(head_ + count_) % samples_.size()] = {nowMs, total_};
  ++count_;
}

double RateMeter::kbps(int64_t nowMs) const {
  if (count_ == 0) return 0;
  // The base: the newest sample at or before the window's start, else the oldest there is.
  const Sample* base = &samples_[head_];
  for (size_t i = 1; i < count_; ++i) {
    const Sample& s = samples_[(head_ + i) % samples_.size()];
    if (s.ms > nowMs - kWindowMs) break;
    base = &s;
  }
  int64_t spanMs = nowMs - base->ms;
  if (spanMs <= 0) return 0;
  // Example: a total that grew by 125000 bytes over a 1000 ms span gives 1000000 bits / 1000 ms =
  // 1000 kbit/s.
  return static_cast<double>(total_ - base->total) * 8 / static_cast<double>(spanMs);
}
