#include <gtest/gtest.h>

#include "stream/blindstart.h"

namespace {

// One connection read every 10 ms for 6 s: the first acknowledgement comes at `firstAckMs`, libsrt
// resends from `resendMs` (-1: never) and its round trip is `startRtt` until `measuredAtMs`, then
// `pathRtt`. Returns when a restart was asked for, or -1.
struct Connection {
  double startRtt, connectRtt;
  int64_t firstAckMs, resendMs;
  int64_t measuredAtMs;
  double pathRtt;
};

int64_t restartAt(BlindStart& b, const Connection& c) {
  b.connected(0, c.startRtt, c.connectRtt);
  for (int64_t t = 0; t <= 6000; t += 10) {
    BlindStart::Reading r;
    r.nowMs = t;
    r.acks = t >= c.firstAckMs ? (t - c.firstAckMs) / 10 + 1 : 0;
    r.retransmitted = c.resendMs >= 0 && t >= c.resendMs ? 16 : 0;
    r.rttMs = t >= c.measuredAtMs ? c.pathRtt : c.startRtt;
    if (b.restartDue(r)) return t;
  }
  return -1;
}

TEST(BlindStart, ReconnectsOnceWhenLibsrtResentBeforeItsFirstAck) {
  struct Case {
    const char* name;
    Connection c;
    int64_t restart;
  };
  const Case cases[] = {
      {"fast path", {100, 1, 10, -1, 20, 1}, -1},
      {"240 ms path: the first ack beats libsrt's timer", {100, 240, 250, -1, 500, 240}, -1},
      {"400 ms path: restart once libsrt has measured it", {100, 400, 410, 330, 820, 400}, 820},
      {"a lost handshake packet lengthened the connect", {100, 525, 410, 330, 820, 400}, 820},
      {"libsrt began at the remembered round trip", {400, 400, 410, -1, 420, 400}, -1},
      {"remembered from a fast path, now 400 ms", {1, 400, 410, 40, 820, 400}, 820},
      {"resends only after the first ack", {100, 400, 410, 600, 820, 400}, -1},
      {"150 ms lossy path: an early loss report resent", {100, 150, 160, 150, 320, 150}, -1},
      {"measured only halfway: not yet", {100, 400, 410, 330, 820, 190}, -1},
      {"not measured within 5 s", {100, 400, 410, 330, 5100, 400}, -1},
  };
  for (const auto& c : cases) {
    BlindStart b;
    EXPECT_EQ(restartAt(b, c.c), c.restart) << "row: " << c.name;
  }
}

TEST(BlindStart, AtMostOnceOverAllOfALinksConnections) {
  const Connection blind{100, 400, 410, 330, 820, 400};
  const Connection brokenEarly{100, 400, 999999, 330, 820, 400};  // closed before any ack
  BlindStart b;
  EXPECT_EQ(restartAt(b, brokenEarly), -1);
  ASSERT_EQ(restartAt(b, blind), 820) << "a connection that ended unjudged does not count";
  // Another link's connection may have closed since and left a short round trip: this one stays.
  EXPECT_EQ(restartAt(b, blind), -1);
}

}  // namespace
