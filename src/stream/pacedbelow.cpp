/*
 * Decides when a link paced below its path should reconnect, and judges each restart afterwards.
 * restartDue first lets judgeLastRestart settle the previous restart. It then needs the below-path
 * reading unbroken for kHeldForMs, the hold-off passed and the other links covering. Any reading
 * that is not below resets the held time.
 */
#include "stream/pacedbelow.h"

#include <algorithm>

void PacedBelow::connected() {
  sinceMs_ = -1;
  losses_ = 0;
}

void PacedBelow::judgeLastRestart(const Reading& r) {
  if (r.nowMs - lastRestartMs_ < 1000 || pacedBps_ <= 0) return;
  if (judgeFromMs_ < 0) {
    // The second after a restart is the reconnect and the slow start's first round trips.
    judgeFromMs_ = r.nowMs;
    ackedAtJudgeFrom_ = r.ackedBytes;
    return;
  }
  if (r.nowMs - lastRestartMs_ < kJudgedAfterMs) return;
  const double delivered =
      static_cast<double>(r.ackedBytes - ackedAtJudgeFrom_) * 1000.0 / static_cast<double>(r.nowMs - judgeFromMs_);
  // With a pace of 1,000,000 B/s, delivering 1,500,000 B/s or more resets the wait to 5 s;
  // anything less doubles it: 10, 20, 40, then at most 80 s.
  holdOffMs_ = delivered >= pacedBps_ * kLifted ? kFirstHoldOffMs : std::min(holdOffMs_ * 2, kLongestHoldOffMs);
  pacedBps_ = 0;
  judgeFromMs_ = -1;
}

bool PacedBelow::restartDue(const Reading& r) {
  judgeLastRestart(r);
  const bool lost = r.lossReports > losses_;
  losses_ = r.lossReports;
  const bool windowFull = r.windowPackets > 0 && r.flightPackets >= r.windowPackets;
  const bool below = r.inService && !lost && !windowFull && r.periodUs > kSlowStartPeriodUs &&
                     r.unsentPackets >= kUnsentPackets && r.baseRttMs > 0 && r.rttMs <= r.baseRttMs * 1.5 + kQueueMs;
  if (!below) {
    sinceMs_ = -1;
    return false;
  }
  if (sinceMs_ < 0) sinceMs_ = r.nowMs;
  if (r.nowMs - sinceMs_ < kHeldForMs || r.nowMs - lastRestartMs_ < holdOffMs_ || !r.othersCover) return false;
  lastRestartMs_ = r.nowMs;
  sinceMs_ = -1;
  pacedBps_ = 1e6 / r.periodUs * plb::kPacketSize;
  judgeFromMs_ = -1;
  return true;
}
