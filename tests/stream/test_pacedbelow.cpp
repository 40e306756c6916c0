#include <gtest/gtest.h>

#include "stream/pacedbelow.h"

namespace {

// One link read every 10 ms for 12 s, base round trip 40 ms. From `fromMs` on, libsrt holds
// `unsent` packets it has not sent, at round trip `rttMs` and gap between packets `periodUs`, with
// a loss report every `lossEveryMs` (0: none); the link delivers `deliveredBps` all along, and
// `liftedBps` from a second after each restart. Returns the times a restart was asked for.
struct Link {
  int64_t fromMs, unsent;
  double rttMs, periodUs;
  int64_t lossEveryMs;
  double deliveredBps = 100000, liftedBps = 1000000;
  bool windowFull = false;
};

std::vector<int64_t> restarts(const Link& l, int64_t untilMs = 12000) {
  PacedBelow p;
  p.connected();
  std::vector<int64_t> at;
  int64_t losses = 0;
  double acked = 0;
  for (int64_t t = 10; t <= untilMs; t += 10) {
    bool on = t >= l.fromMs;
    if (on && l.lossEveryMs > 0 && t % l.lossEveryMs == 0) ++losses;
    acked += (!at.empty() && t - at.back() >= 1000 ? l.liftedBps : l.deliveredBps) / 100;
    PacedBelow::Reading r{t, on ? l.unsent : 0, losses, on ? l.rttMs : 40, 40, l.periodUs, static_cast<int64_t>(acked)};
    r.windowPackets = 20;
    r.flightPackets = l.windowFull ? 20 : 5;
    if (p.restartDue(r)) {
      at.push_back(t);
      p.connected();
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
      {"idle: nothing waiting", {0, 0, 40, 13000, 0}, {}},
      {"a short burst waits, then goes", {0, 2, 40, 13000, 0}, {}},
      {"paced below the path: once a second held, then each 5 s at most", {2000, 20, 45, 13000, 0}, {3000, 8000}},
      {"in its slow start libsrt's window is the limit, not its pace", {2000, 20, 45, 1, 0}, {}},
      {"the path queues: the network is the limit", {2000, 20, 120, 13000, 0}, {}},
      {"libsrt's window is full: the path's acknowledgements set the pace",
       {2000, 20, 45, 13000, 0, 1e5, 1e6, true},
       {}},
      {"losses reported: libsrt's control is working", {2000, 20, 45, 300, 300}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(restarts(c.link), c.at) << "row: " << c.name;
}

// A path that really is as slow as libsrt paces it: each restart that did not lift what the link
// delivers doubles the wait before the next (10, 20, 40 s); one that did keeps it at 5 s.
TEST(PacedBelow, RestartsThatFindTheSamePaceBackOff) {
  Link slow{2000, 20, 45, 13000, 0, 100000, 100000};
  EXPECT_EQ(restarts(slow, 80000), (std::vector<int64_t>{3000, 13000, 33000, 73000}));
  Link lifted{2000, 20, 45, 13000, 0, 100000, 1000000};
  EXPECT_EQ(restarts(lifted, 20000), (std::vector<int64_t>{3000, 8000, 13000, 18000}));
}

TEST(PacedBelow, ABreakStartsTheSecondAgain) {
  PacedBelow p;
  p.connected();
  auto reading = [](int64_t t, int64_t unsent) { return PacedBelow::Reading{t, unsent, 0, 40, 40, 13000, 0}; };
  for (int64_t t = 10; t < 900; t += 10) EXPECT_FALSE(p.restartDue(reading(t, 10)));
  EXPECT_FALSE(p.restartDue(reading(900, 0))) << "the buffer emptied";
  for (int64_t t = 910; t < 1900; t += 10) EXPECT_FALSE(p.restartDue(reading(t, 10))) << t;
  EXPECT_TRUE(p.restartDue(reading(1910, 10)));
}

// While the other links could not carry its share, a held link is not taken out: it waits, and
// goes as soon as they can.
TEST(PacedBelow, WaitsUntilTheOthersCanCarryItsShare) {
  PacedBelow p;
  p.connected();
  auto reading = [](int64_t t, bool covered) {
    PacedBelow::Reading r{t, 10, 0, 40, 40, 13000, 0};
    r.othersCover = covered;
    return r;
  };
  for (int64_t t = 10; t <= 1500; t += 10) EXPECT_FALSE(p.restartDue(reading(t, false))) << t;
  EXPECT_TRUE(p.restartDue(reading(1510, true)));
}

}  // namespace
