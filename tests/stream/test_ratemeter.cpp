#include <gtest/gtest.h>

#include <algorithm>

#include "stream/ratemeter.h"

namespace {

// A total that grows at `kbps` until `stopMs`, noted every `pollMs` until `fedUntilMs`; the rate is
// read at `readMs`.
struct Case {
  const char* name;
  double kbps;
  int64_t pollMs;
  int64_t stopMs;
  int64_t fedUntilMs;
  int64_t readMs;
  double expectKbps;
  double toleranceKbps;
};

TEST(RateMeter, ReadsTheLastSecond) {
  const Case cases[] = {
      {"steady, polled every 10 ms", 4000, 10, 10000, 10000, 5000, 4000, 1},
      {"steady, polled every 250 ms", 4000, 250, 10000, 10000, 5000, 4000, 1},
      {"stopped half a second ago", 4000, 10, 4500, 10000, 5000, 2000, 400},
      {"stopped a second ago, still fed", 4000, 10, 4000, 10000, 5000, 0, 0},
      {"stopped a second ago, no longer fed", 4000, 10, 4000, 4000, 5000, 0, 0},
      {"never grew", 0, 10, 0, 10000, 5000, 0, 0},
      {"a start shorter than the window", 4000, 10, 10000, 10000, 300, 4000, 1},
  };
  for (const auto& c : cases) {
    RateMeter m;
    for (int64_t t = 0; t <= std::min(c.fedUntilMs, c.readMs); t += c.pollMs) {
      double bits = c.kbps * static_cast<double>(std::min(t, c.stopMs));
      m.note(t, static_cast<uint64_t>(bits / 8));
    }
    EXPECT_NEAR(m.kbps(c.readMs), c.expectKbps, c.toleranceKbps) << "row: " << c.name;
  }
}

TEST(RateMeter, KnowsWhenTheTotalLastGrew) {
  RateMeter m;
  EXPECT_EQ(m.lastGrowthMs(), -1);
  m.note(0, 0);
  EXPECT_EQ(m.lastGrowthMs(), -1);
  m.note(10, 500);
  m.note(20, 500);
  // A total that fell (a counter restarted) is no growth and does not wrap the rate.
  m.note(30, 100);
  EXPECT_EQ(m.lastGrowthMs(), 10);
  EXPECT_EQ(m.total(), 500u);
  m.note(40, 600);
  EXPECT_EQ(m.lastGrowthMs(), 40);
  EXPECT_GE(m.kbps(40), 0);
}

}  // namespace
