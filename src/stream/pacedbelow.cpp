#include "stream/pacedbelow.h"

void PacedBelow::connected(int64_t nowMs) {
  sinceMs_ = -1;
  losses_ = 0;
  (void)nowMs;
}

bool PacedBelow::restartDue(const Reading& r) {
  const bool lost = r.lossReports > losses_;
  losses_ = r.lossReports;
  const bool below =
      !lost && r.unsentPackets >= kUnsentPackets && r.baseRttMs > 0 && r.rttMs <= r.baseRttMs * 1.5 + kQueueMs;
  if (!below) {
    sinceMs_ = -1;
    return false;
  }
  if (sinceMs_ < 0) sinceMs_ = r.nowMs;
  if (r.nowMs - sinceMs_ < kHeldForMs || r.nowMs - lastRestartMs_ < kAfterRestartMs) return false;
  lastRestartMs_ = r.nowMs;
  sinceMs_ = -1;
  return true;
}
