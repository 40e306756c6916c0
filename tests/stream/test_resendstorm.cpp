#include <gtest/gtest.h>

#include "stream/resendstorm.h"

namespace {

// One connection read every 10 ms for 3 s, resending and acknowledging at steady rates (bytes per
// second) from `fromMs` on, after a healthy first second. Returns when a storm was called, or -1.
struct Link {
  int64_t resentPerSec, ackedPerSec, fromMs;
};

int64_t stormAt(const Link& l) {
  ResendStorm s;
  s.connected(0);
  int64_t resent = 0, acked = 0;
  for (int64_t t = 10; t <= 3000; t += 10) {
    bool storm = t > l.fromMs;
    resent += storm ? l.resentPerSec / 100 : 0;
    acked += storm ? l.ackedPerSec / 100 : 600000 / 100;
    if (s.update({t, resent, acked})) return t;
  }
  return -1;
}

TEST(ResendStorm, CalledWhenALinkResendsMoreThanItDeliversForASecond) {
  struct Case {
    const char* name;
    Link link;
    int64_t from, to;  // the storm is called within [from, to] ms, or never when from is -1
  };
  const Case cases[] = {
      {"healthy: a few resends", {20000, 600000, 1000}, -1, -1},
      {"slow but clean", {0, 30000, 1000}, -1, -1},
      {"losses of a capacity drop, resent once", {150000, 400000, 1000}, -1, -1},
      {"a trickle: resends over little delivered, but few", {100000, 10000, 1000}, -1, -1},
      {"a storm: 1.4 MB/s resent, 0.6 MB/s delivered", {1400000, 600000, 1000}, 1400, 1500},
      {"a dark link resending all it holds", {300000, 0, 1000}, 1600, 1700},
      {"from the start, not before a second is seen", {1400000, 600000, 0}, 1000, 1000},
  };
  for (const auto& c : cases) {
    int64_t at = stormAt(c.link);
    if (c.from < 0) {
      EXPECT_EQ(at, -1) << "row: " << c.name;
    } else {
      EXPECT_GE(at, c.from) << "row: " << c.name;
      EXPECT_LE(at, c.to) << "row: " << c.name;
    }
  }
}

TEST(ResendStorm, ANewConnectionStartsAfresh) {
  ResendStorm s;
  s.connected(0);
  EXPECT_FALSE(s.update({500, 0, 0}));
  EXPECT_TRUE(s.update({1000, 900000, 100000}));
  // libsrt's counters start at 0 again on the new connection.
  s.connected(1000);
  EXPECT_FALSE(s.update({1500, 1000, 200000}));
  EXPECT_FALSE(s.update({2000, 2000, 400000})) << "the old connection's figures are gone";
}

}  // namespace
