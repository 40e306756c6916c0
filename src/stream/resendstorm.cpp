#include "stream/resendstorm.h"

void ResendStorm::connected(int64_t nowMs) {
  started_ = true;
  connectedMs_ = nowMs;
  resent_ = RateMeter{};
  acked_ = RateMeter{};
  resent_.note(nowMs, 0);
  acked_.note(nowMs, 0);
  resentKbps_ = ackedKbps_ = 0;
}

bool ResendStorm::update(const Reading& r) {
  if (!started_) connected(r.nowMs);
  // Noted together, the two meters share their samples: their rates compare as their bytes do.
  resent_.note(r.nowMs, static_cast<uint64_t>(r.resentBytes > 0 ? r.resentBytes : 0));
  acked_.note(r.nowMs, static_cast<uint64_t>(r.ackedBytes > 0 ? r.ackedBytes : 0));
  resentKbps_ = resent_.kbps(r.nowMs);
  ackedKbps_ = acked_.kbps(r.nowMs);
  if (r.nowMs - connectedMs_ < kWindowMs) return false;
  return resentBytes() >= kMinResentBytes && resentKbps_ > ackedKbps_;
}
