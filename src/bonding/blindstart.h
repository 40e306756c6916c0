#pragma once
#include <cstdint>

// libsrt begins a connection to a peer it has no round trip for at an assumed 100 ms. In file mode
// its retransmission timer, set from that, runs out before a longer path's first acknowledgement
// (about 330 ms), and its congestion control then leaves slow start at the little delivered so far,
// from where it grows for many seconds: a 400 ms path carried a few hundred kbit/s for its first
// ten. libsrt remembers a peer's round trip when a connection to it closes, so a link it started
// blind is reconnected once, as soon as libsrt has measured the path; the new connection starts at
// the measured round trip and its slow start runs its course.
// Pure: one connection's readings come in, the answer comes out.
class BlindStart {
 public:
  // How long libsrt may take to measure the path before the link is left as it is.
  static constexpr int64_t kMeasureWithinMs = 5000;

  struct Reading {
    int64_t nowMs = 0;
    int64_t acks = 0;           // acknowledgements received on this connection
    int64_t retransmitted = 0;  // packets sent again on this connection
    double rttMs = 0;           // libsrt's smoothed round trip
  };

  // A connection began: `libsrtRttMs` is the round trip libsrt starts it at, `connectRttMs` the one
  // the connect itself took.
  void connected(int64_t nowMs, double libsrtRttMs, double connectRttMs);
  // Whether the link should reconnect now. Says so at most once over all of a link's connections:
  // should libsrt not remember the round trip, reconnecting again would not help.
  bool restartDue(const Reading& r);

  double startRttMs() const { return startRttMs_; }

 private:
  int64_t connectedMs_ = 0;
  double startRttMs_ = 0;
  double connectRttMs_ = 0;
  bool judged_ = true;  // nothing left to decide on this connection
  bool blind_ = false;  // libsrt resent before its first acknowledgement
  bool restarted_ = false;
};
