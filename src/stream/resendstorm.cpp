#include "stream/resendstorm.h"

void ResendStorm::connected(int64_t nowMs) {
  readings_.clear();
  readings_.push_back({nowMs, 0, 0});
  resent_ = acked_ = 0;
}

bool ResendStorm::update(const Reading& r) {
  if (readings_.empty()) readings_.push_back({r.nowMs, 0, 0});
  readings_.push_back(r);
  // Keep the newest reading at least a window old as the base.
  while (readings_.size() > 2 && r.nowMs - readings_[1].nowMs >= kWindowMs) readings_.pop_front();
  const Reading& base = readings_.front();
  resent_ = r.resentBytes - base.resentBytes;
  acked_ = r.ackedBytes - base.ackedBytes;
  if (r.nowMs - base.nowMs < kWindowMs) return false;
  return resent_ >= kMinResentBytes && resent_ > acked_;
}
