#include "stream/blindstart.h"

void BlindStart::connected(int64_t nowMs, double libsrtRttMs, double connectRttMs) {
  connectedMs_ = nowMs;
  startRttMs_ = libsrtRttMs;
  connectRttMs_ = connectRttMs;
  judged_ = restarted_;
  resent_ = false;
}

bool BlindStart::restartDue(const Reading& r) {
  if (judged_) return false;
  if (!resent_) {
    if (r.acks == 0) return false;
    resent_ = r.retransmitted > 0;
    if (!resent_) {
      judged_ = true;
      return false;
    }
  }
  // A resend may also answer an early loss report; only a path longer than libsrt's first time-out
  // (its acknowledgement comes about 10 ms after the round trip) shows the timer ran out.
  // The next connection starts at the round trip libsrt has now: once it is half the connect's
  // (a lost handshake packet lengthens a connect), its first time-out outlasts the path's round trip.
  bool blindAndMeasured = r.rttMs + 10 >= firstTimeoutMs(startRttMs_) && r.rttMs >= 0.5 * connectRttMs_;
  if (!blindAndMeasured) {
    if (r.nowMs - connectedMs_ > kMeasureWithinMs) judged_ = true;
    return false;
  }
  judged_ = restarted_ = true;
  return true;
}
