#include <gtest/gtest.h>

#include "stream/pacedbelow.h"

namespace {

// One link read every 10 ms for 12 s, base round trip 40 ms. From `fromMs` on, libsrt holds
// `unsent` packets it has not sent, at round trip `rttMs`, with a loss report every `lossEveryMs`
// (0: none). Returns the times a restart was asked for.
struct Link {
  int64_t fromMs, unsent;
  double rttMs;
  int64_t lossEveryMs;
};

std::vector<int64_t> restarts(const Link& l) {
  PacedBelow p;
  p.connected(0);
  std::vector<int64_t> at;
  int64_t losses = 0;
  for (int64_t t = 10; t <= 12000; t += 10) {
    bool on = t >= l.fromMs;
    if (on && l.lossEveryMs > 0 && t % l.lossEveryMs == 0) ++losses;
    if (p.restartDue({t, on ? l.unsent : 0, losses, on ? l.rttMs : 40, 40})) {
      at.push_back(t);
      p.connected(t);
    }
  }
  return at;
}

TEST(PacedBelow, RestartsALinkLibsrtPacesBelowAnEmptyPath) {
  struct Case {
    const char* name;
    Link link;
    std::vector<int64_t> at;
  };
  const Case cases[] = {
      {"idle: nothing waiting", {0, 0, 40, 0}, {}},
      {"a short burst waits, then goes", {0, 2, 40, 0}, {}},
      {"paced below the path: once a second held, then each 5 s at most", {2000, 20, 45, 0}, {3000, 8000}},
      {"the path queues: the network is the limit", {2000, 20, 120, 0}, {}},
      {"losses reported: libsrt's control is working", {2000, 20, 45, 300}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(restarts(c.link), c.at) << "row: " << c.name;
}

TEST(PacedBelow, ABreakStartsTheSecondAgain) {
  PacedBelow p;
  p.connected(0);
  for (int64_t t = 10; t < 900; t += 10) EXPECT_FALSE(p.restartDue({t, 10, 0, 40, 40}));
  EXPECT_FALSE(p.restartDue({900, 0, 0, 40, 40})) << "the buffer emptied";
  for (int64_t t = 910; t < 1900; t += 10) EXPECT_FALSE(p.restartDue({t, 10, 0, 40, 40})) << t;
  EXPECT_TRUE(p.restartDue({1910, 10, 0, 40, 40}));
}

}  // namespace
