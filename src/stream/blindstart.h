#pragma once
#include <cstdint>

// libsrt begins a connection to a far address it has not measured at an assumed 100 ms round trip
// (or at the one it last measured there). In file mode its first retransmission timer, set from
// that, can run out before the path's first acknowledgement; its congestion control then leaves
// slow start at the little delivered so far and grows from there for many seconds: a 400 ms path
// carried a few hundred kbit/s for its first ten. libsrt keeps the round trip it measured per far
// address when a connection closes, so a link it started blind is reconnected as soon as libsrt has
// measured the path: the new connection starts at that round trip and its slow start runs its course.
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

  // libsrt's first retransmission time-out on a connection it starts at `startRttMs`:
  // SRTT + 4 RTTVar (RTTVar starts at half the SRTT) + 2 * 10 ms, checked every 10 ms.
  static double firstTimeoutMs(double startRttMs) { return 3 * startRttMs + 30; }

  // A connection began: `libsrtRttMs` is the round trip libsrt starts it at, `connectRttMs` the one
  // the connect itself took.
  void connected(int64_t nowMs, double libsrtRttMs, double connectRttMs);
  // Whether the link should reconnect now. Says so at most once over all of a link's connections:
  // the round trip libsrt keeps is one per far address, shared by every link to it, so a link that
  // starts blind again after another link's connection closed is left as it is rather than
  // reconnected over and over.
  bool restartDue(const Reading& r);

  double startRttMs() const { return startRttMs_; }

 private:
  int64_t connectedMs_ = 0;
  double startRttMs_ = 0;
  double connectRttMs_ = 0;
  bool judged_ = true;   // nothing left to decide on this connection
  bool resent_ = false;  // libsrt resent before (or as) its first acknowledgement came
  bool restarted_ = false;
};
