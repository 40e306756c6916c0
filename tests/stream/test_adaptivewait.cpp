#include <gtest/gtest.h>

#include "stream/adaptivewait.h"

namespace {

// A stream of `perMs` numbers each ms over two links: every `gapEvery`-th number is held back by
// `fillMs(t)` ms (it went over the slower link), the rest arrive at once.
struct Stream {
  AdaptiveWait wait;
  int64_t now = 0;
  uint32_t next = 1;
  std::vector<std::pair<int64_t, uint32_t>> late;  // (due, number)

  explicit Stream(AdaptiveWait::Params p = {}) : wait(p) {}
  void run(int64_t until, int gapEvery, const std::function<int64_t(int64_t)>& fillMs) {
    for (; now < until; ++now) {
      for (auto it = late.begin(); it != late.end();)
        if (it->first <= now) {
          wait.arrived(it->second, now);
          it = late.erase(it);
        } else {
          ++it;
        }
      wait.waitMs(now);  // as the delivery loop asks, every pass
      uint32_t n = next++;
      if (gapEvery > 0 && n % static_cast<uint32_t>(gapEvery) == 0) {
        late.push_back({now + fillMs(now), n});
      } else {
        wait.arrived(n, now);
      }
    }
  }
};

TEST(AdaptiveWait, FollowsHowLongGapsTakeToFill) {
  struct Case {
    const char* what;
    int gapEvery;
    int64_t fillMs;
    int32_t atLeast;
    int32_t atMost;
  };
  const std::vector<Case> cases = {
      {"no gaps: the floor", 0, 0, 120, 120},
      {"gaps that fill within 20 ms: the floor", 7, 20, 120, 120},
      {"gaps that fill in 400 ms: covered, with a margin", 7, 400, 430, 560},
      {"gaps that take 3 s: the ceiling", 7, 3000, 1000, 1000},
  };
  for (const Case& c : cases) {
    Stream s;
    s.run(60000, c.gapEvery, [&](int64_t) { return c.fillMs; });
    const int32_t w = s.wait.waitMs(s.now);
    EXPECT_GE(w, c.atLeast) << c.what;
    EXPECT_LE(w, c.atMost) << c.what;
  }
}

TEST(AdaptiveWait, StartsCautiousThenComesDownToTheFloorOnAHealthyPath) {
  Stream s;
  s.run(100, 0, [](int64_t) { return 0; });
  EXPECT_EQ(s.wait.waitMs(s.now), 500);
  s.run(12000, 0, [](int64_t) { return 0; });
  const int32_t falling = s.wait.waitMs(s.now);
  EXPECT_LT(falling, 500);  // coming down, slowly
  EXPECT_GT(falling, 120);
  s.run(60000, 0, [](int64_t) { return 0; });
  EXPECT_EQ(s.wait.waitMs(s.now), 120);
}

// A swing raises the wait while it lasts and for the window after; the wait then comes back down.
TEST(AdaptiveWait, ASwingIsCoveredAndThenForgotten) {
  Stream s;
  auto swing = [](int64_t t) -> int64_t { return t >= 60000 && t < 62000 ? 700 : 10; };
  s.run(60000, 11, swing);
  EXPECT_EQ(s.wait.waitMs(s.now), 120);
  s.run(63000, 11, swing);
  EXPECT_GE(s.wait.waitMs(s.now), 700);  // at once
  s.run(91000, 11, swing);
  EXPECT_GE(s.wait.waitMs(s.now), 700);  // still within the window
  s.run(175000, 11, swing);
  EXPECT_EQ(s.wait.waitMs(s.now), 120);
}

// A copy over a second link tells how far behind the first that link is; a new stream's numbers
// fill no gap of the old one.
TEST(AdaptiveWait, CopiesShowTheSpreadAndRestartsStartAfresh) {
  AdaptiveWait::Params p;
  p.learnMs = 0;
  p.startMs = p.floorMs;
  AdaptiveWait w(p);
  for (uint32_t n = 1; n <= 10000; ++n) {
    w.arrived(n, n);
    w.arrived(n, n + 200);  // the copy, 200 ms later
    w.arrived(n, n + 900);  // a third copy counts no more
  }
  EXPECT_EQ(w.samples(), 4096u);  // at most this many are kept
  EXPECT_EQ(w.waitMs(10001), 200 + 50 + 30);
  AdaptiveWait fresh(p);
  for (uint32_t n = 1; n <= 10000; ++n) fresh.arrived(n, n);
  EXPECT_EQ(fresh.samples(), 0u);
  fresh.arrived(1, 20000);  // a new stream numbered from 1 again
  fresh.arrived(3, 20001);
  fresh.arrived(2, 20300);
  EXPECT_EQ(fresh.samples(), 1u);
  EXPECT_EQ(fresh.waitMs(20300), 299 + 299 / 4 + 30);  // the gap opened when 3 came
}

}  // namespace
