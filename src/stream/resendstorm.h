#pragma once
#include <cstdint>

#include "stream/ratemeter.h"

// libsrt's file-mode congestion control cuts its rate by 3 % at most per loss event, and not at
// all while the losses are under 2 % of what it believes is in flight, which a queue of a second
// inflates; it grows the rate toward the receiver's packet-pair estimate, which a radio link's
// bursts inflate many times. Once such a link overflows its queue, every loss is resent into the
// same queue, which overflows again: the link puts two or three times its capacity on the wire,
// mostly resends, and stays so while it holds data. Only a new connection starts its control
// afresh. A storm is a second in which the link resent more than the far end acknowledged of new
// data, and resent a good deal. Pure: one connection's readings come in, the answer comes out.
class ResendStorm {
 public:
  static constexpr int64_t kWindowMs = RateMeter::kWindowMs;
  static constexpr int64_t kMinResentBytes = 128 * 1024;  // per second: about 1 Mbit/s of resends

  struct Reading {
    int64_t nowMs = 0;
    int64_t resentBytes = 0;  // sent again on this connection, in total
    int64_t ackedBytes = 0;   // acknowledged on this connection, in total
  };

  // A connection began: its counters start at 0.
  void connected(int64_t nowMs);
  // Feeds a reading; true when the connection is in a storm.
  bool update(const Reading& r);
  // Bytes per second over the last window, by the last reading.
  int64_t resentBytes() const { return static_cast<int64_t>(resentKbps_ * 1000 / 8); }
  int64_t ackedBytes() const { return static_cast<int64_t>(ackedKbps_ * 1000 / 8); }

 private:
  bool started_ = false;
  int64_t connectedMs_ = 0;
  RateMeter resent_;
  RateMeter acked_;
  double resentKbps_ = 0;
  double ackedKbps_ = 0;
};
