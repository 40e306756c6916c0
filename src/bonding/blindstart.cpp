#include "bonding/blindstart.h"

void BlindStart::connected(int64_t nowMs, double libsrtRttMs, double connectRttMs) {
  connectedMs_ = nowMs;
  startRttMs_ = libsrtRttMs;
  connectRttMs_ = connectRttMs;
  judged_ = restarted_;
  blind_ = false;
}

bool BlindStart::restartDue(const Reading& r) {
  if (judged_) return false;
  if (!blind_) {
    if (r.acks == 0) return false;
    // Before the first acknowledgement nothing but libsrt's own timer resends.
    blind_ = r.retransmitted > 0;
    if (!blind_) {
      judged_ = true;
      return false;
    }
  }
  // Reconnecting before libsrt has measured the path would start the next connection blind too.
  if (r.rttMs < 0.8 * connectRttMs_ || r.rttMs <= startRttMs_) {
    if (r.nowMs - connectedMs_ > kMeasureWithinMs) judged_ = true;
    return false;
  }
  judged_ = restarted_ = true;
  return true;
}
