#include "endpoint/ratemeter.h"

namespace ep {

void RateMeter::note(int64_t nowMs, uint64_t totalBytes) {
  dv::MutexLock lock(mutex_);
  latest_ = {nowMs, totalBytes};
  any_ = true;
  if (samples_.empty() || nowMs - samples_.back().ms >= kSpacingMs) samples_.push_back(latest_);
  // One sample at or before the window's start stays: the base the rate is taken from.
  while (samples_.size() > 1 && samples_[1].ms <= nowMs - kWindowMs) samples_.pop_front();
}

double RateMeter::kbps(int64_t nowMs) const {
  dv::MutexLock lock(mutex_);
  if (!any_ || samples_.empty()) return 0;
  // The base: the newest sample at or before the window's start, else the oldest one.
  Sample base = samples_.front();
  for (const Sample& s : samples_) {
    if (s.ms > nowMs - kWindowMs) break;
    base = s;
  }
  // What was counted since the base, spread over the time since it (up to now, so a count that
  // stopped moving reads lower with every read).
  const int64_t spanMs = nowMs - base.ms;
  if (spanMs <= 0 || latest_.bytes < base.bytes) return 0;
  return static_cast<double>(latest_.bytes - base.bytes) * 8 / static_cast<double>(spanMs);
}

}  // namespace ep
