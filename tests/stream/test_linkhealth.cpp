#include <gtest/gtest.h>

#include "stream/linkhealth.h"

namespace {

using State = LinkHealth::State;

// A link fed with readings every 10 ms: `acked(t)` says how much of what it was given the far
// end has acknowledged by time t.
struct Feed {
  LinkHealth health;
  int64_t now = 0;
  int64_t given = 0;

  explicit Feed(LinkHealth::Params p = {}, double connectRttMs = 0) : health(p) { health.connected(0, connectRttMs); }
  void give(int64_t bytes) {
    health.given(now, bytes);
    given += bytes;
  }
  // Runs until `until` ms; returns the first time the state differed from `from`, or -1.
  int64_t run(int64_t until, double rttMs, const std::function<int64_t(int64_t)>& acked, State from = State::Up) {
    int64_t changed = -1;
    for (; now <= until; now += 10) {
      LinkHealth::Reading r;
      r.nowMs = now;
      r.unackedBytes = given - acked(now);
      r.rttMs = rttMs;
      if (health.update(r) != from && changed < 0) changed = now;
    }
    return changed;
  }
};

TEST(LinkHealth, SuspectWhenAcknowledgementsStop) {
  struct Case {
    const char* name;
    double rttMs;
    int64_t silentFrom;    // acknowledgements stop here (-1: never)
    int64_t suspectAfter;  // expected earliest and latest change, from silentFrom
    int64_t suspectBefore;
  };
  const Case cases[] = {
      {"fast link, floor applies", 1, 4000, 60, 80},
      {"80 ms link, 2 srtt", 80, 4000, 160, 200},
      {"fast link in its first seconds", 1, 500, 300, 320},
      {"never silent", 20, -1, -1, -1},
  };
  for (const auto& c : cases) {
    Feed f;
    // A steady stream: one chunk every 10 ms, acknowledged one RTT later until the silence.
    auto acked = [&](int64_t t) {
      int64_t until = c.silentFrom >= 0 ? std::min<int64_t>(t, c.silentFrom) : t;
      int64_t upTo = until - static_cast<int64_t>(c.rttMs);
      return std::max<int64_t>(0, std::min<int64_t>(f.given, (upTo / 10 + 1) * 10624));
    };
    int64_t changed = -1;
    for (int64_t t = 0; t <= 5000 && changed < 0; t += 10) {
      f.give(10624);
      changed = f.run(t, c.rttMs, acked);
    }
    if (c.silentFrom < 0) {
      EXPECT_EQ(changed, -1) << "row: " << c.name;
      continue;
    }
    EXPECT_EQ(f.health.state(), State::Suspect) << "row: " << c.name;
    EXPECT_GE(changed - c.silentFrom, c.suspectAfter) << "row: " << c.name;
    EXPECT_LE(changed - c.silentFrom, c.suspectBefore) << "row: " << c.name;
  }
}

// On a 240 ms path libsrt reports its assumed 100 ms for a while: the first data is acknowledged
// only after more than twice that. The round trip the connect took keeps such a link in use, and
// a link that never acknowledges anything is still found; a reconnect that took seconds (its
// uplink was away) must not slow the finding of a link that fails again.
TEST(LinkHealth, LongPathIsJudgedByTheConnectsRoundTrip) {
  struct Case {
    const char* name;
    double connectRttMs;
    bool acknowledges;
    int64_t suspectFrom;  // -1: stays up
    int64_t suspectTo;
  };
  const Case cases[] = {
      {"connect took 2 x 240 ms", 240, true, -1, -1},
      {"round trip unknown", 0, true, 200, 230},
      {"connect took 2 x 240 ms, nothing comes back", 240, false, 960, 980},
      {"connect that waited for its network: no figure", 3000, false, 200, 230},
  };
  for (const auto& c : cases) {
    Feed f({}, c.connectRttMs);
    auto acked = [&](int64_t t) {
      if (!c.acknowledges || t < 250) return int64_t{0};
      return std::min<int64_t>(f.given, ((t - 250) / 10 + 1) * 10624);
    };
    int64_t changed = -1;
    for (int64_t t = 0; t <= 3000 && changed < 0; t += 10) {
      f.give(10624);
      changed = f.run(t, LinkHealth::kUnmeasuredRttMs, acked);
    }
    if (c.suspectFrom < 0) {
      EXPECT_EQ(changed, -1) << "row: " << c.name;
      continue;
    }
    EXPECT_GE(changed, c.suspectFrom) << "row: " << c.name;
    EXPECT_LE(changed, c.suspectTo) << "row: " << c.name;
  }
}

TEST(LinkHealth, SuspectComesBackOrGoesDown) {
  for (bool resumes : {true, false}) {
    Feed f;
    f.give(50000);
    bool flowing = false;
    // Once acknowledgements resume they keep coming until everything is acknowledged.
    int64_t resumedAt = 0;
    auto acked = [&](int64_t t) { return flowing ? std::min<int64_t>(50000, (t - resumedAt) * 20) : 0; };
    EXPECT_GE(f.run(200, 1, acked), 0);
    ASSERT_EQ(f.health.state(), State::Suspect);
    flowing = resumes;
    resumedAt = f.now;
    f.run(1500, 1, acked, State::Suspect);
    EXPECT_EQ(f.health.state(), resumes ? State::Up : State::Down) << "resumes " << resumes;
  }
}

TEST(LinkHealth, IdleLinkIsNeverSuspect) {
  Feed f;
  EXPECT_EQ(f.run(5000, 30, [](int64_t) { return 0; }), -1);
  // Data given after a long idle spell gets its full bound.
  f.give(10624);
  EXPECT_EQ(f.run(5040, 30, [](int64_t) { return 0; }), -1);
}

TEST(LinkHealth, ExpectedArrivalFollowsWhatTheLinkDelivers) {
  Feed fast, slow;
  // Both are given 2 MB/s; the slow one acknowledges only 0.5 MB/s and builds a backlog.
  for (int64_t t = 0; t <= 1000; t += 10) {
    fast.give(20000);
    slow.give(20000);
    fast.run(t, 20, [&](int64_t) { return fast.given - 20000; });
    slow.run(t, 20, [&](int64_t now) { return now * 500; });
  }
  EXPECT_NEAR(fast.health.deliveryBytesPerMs(), 2000, 300);
  EXPECT_NEAR(slow.health.deliveryBytesPerMs(), 500, 100);
  double fastMs = fast.health.expectedArrivalMs();
  double slowMs = slow.health.expectedArrivalMs();
  EXPECT_LT(fastMs, 20);
  // 1.5 MB held at 0.5 MB/s: about three seconds.
  EXPECT_GT(slowMs, 2500);
  EXPECT_LT(slowMs, 3500);
}

TEST(LinkHealth, QueueThatRaisesTheRttIsCountedOnce) {
  Feed f;
  // 1 MB/s given and acknowledged 20 ms later: the base RTT is 20 ms.
  for (int64_t t = 0; t <= 1000; t += 10) {
    f.give(10000);
    f.run(t, 20, [&](int64_t) { return f.given - 20000; });
  }
  EXPECT_LT(f.health.expectedArrivalMs(), 20);
  // Then a bottleneck queue of 380 ms builds: the RTT reads 400 ms, and the link holds 400 ms of data.
  int64_t acked = f.given - 20000;
  for (int64_t t = 1010; t <= 3000; t += 10) {
    f.give(10000);
    f.run(t, 400, [&](int64_t) { return acked = std::max(acked, f.given - 400000); });
  }
  ASSERT_EQ(f.health.state(), State::Up);
  EXPECT_DOUBLE_EQ(f.health.baseRttMs(), 20);
  // New data waits behind the whole queue: about 380 ms plus half the base RTT.
  EXPECT_NEAR(f.health.expectedArrivalMs(), 390, 40);
}

// A cellular uplink pauses at times and goes on: after pauses of 200 ms it is judged against
// them, so a pause of 300 ms is slowness, not silence; a pause far beyond them still is silence.
TEST(LinkHealth, ALinkThatPausedLatelyIsSlowNotSilent) {
  struct Case {
    const char* name;
    int64_t earlierPauseMs;  // pauses every second before the test pause (0: none)
    int64_t pauseMs;         // the test pause
    bool suspect;
  };
  const Case cases[] = {
      {"steady link, 300 ms pause", 0, 300, true},
      {"paused 200 ms lately, 300 ms pause", 200, 300, false},
      {"paused 200 ms lately, 900 ms pause", 200, 900, true},
      {"paused 250 ms lately: silence still found within a second", 250, 1500, true},
  };
  for (const auto& c : cases) {
    Feed f;
    // 40 ms round trip; acknowledgements advance every 10 ms except in the pauses.
    auto paused = [&](int64_t t) {
      if (t >= 5000) return t < 5000 + c.pauseMs;
      return c.earlierPauseMs > 0 && t % 1000 >= 500 && t % 1000 < 500 + c.earlierPauseMs;
    };
    int64_t acked = 0;
    int64_t changed = -1;
    for (int64_t t = 0; t <= 7000 && changed < 0; t += 10) {
      f.give(5000);
      changed = f.run(t, 40, [&](int64_t now) {
        if (!paused(now)) acked = std::max<int64_t>(acked, f.given - 5000 * 4);
        return acked;
      });
    }
    EXPECT_EQ(changed >= 0, c.suspect) << "row: " << c.name << ", changed at " << changed;
    if (c.suspect) {
      EXPECT_GE(changed, 5000) << "row: " << c.name;
      EXPECT_LE(changed, 6000) << "row: " << c.name;
    }
  }
}

// A backlogged link whose capacity collapses is seen within one rate sample, so it stops getting
// chunks before it is silent; an idle link keeps the rate it has shown rather than an assumed one.
TEST(LinkHealth, ACollapseShowsWithinOneSample) {
  Feed f;
  // 1 MB/s given and delivered with a steady backlog of 100 kB.
  f.give(100000);
  int64_t acked = 0;
  int64_t capacity = 1000;  // bytes per ms
  auto run = [&](int64_t until) {
    while (f.now <= until) {
      f.give(10 * 1000);
      acked = std::min(f.given, acked + 10 * capacity);
      f.run(f.now, 20, [&](int64_t) { return acked; });
    }
  };
  run(2000);
  EXPECT_NEAR(f.health.deliveryBytesPerMs(), 1000, 150);
  double before = f.health.expectedArrivalMs();
  EXPECT_LT(before, 150);
  capacity = 50;
  run(2150);
  EXPECT_LT(f.health.deliveryBytesPerMs(), 300);
  EXPECT_GT(f.health.expectedArrivalMs(), 500);
  // The best rate of the window stays what it has shown.
  EXPECT_GT(f.health.shownBytesPerMs(), 800);
  // A chunk is dropped only if it misses its deadline even were the link to deliver at that rate again.
  EXPECT_LT(f.health.soonestArrivalMs(), 300);
}

// A link that delivers nothing through a whole rate window while it holds data has not become a
// new link: when it delivers again it is as slow as it last showed. Taken for the 10 Mbit/s prior,
// a cellular uplink back from a pause was given a second of the stream at once and stalled on it.
TEST(LinkHealth, ALinkThatStalledKeepsTheRateItShowed) {
  Feed f;
  int64_t acked = 0;
  bool stalled = false;
  auto deliver = [&](int64_t) { return acked = stalled ? acked : std::min(f.given, acked + 3000); };
  for (int64_t t = 0; t <= 1000; t += 10) {
    f.give(4000);
    f.run(t, 20, deliver);
  }
  ASSERT_NEAR(f.health.shownBytesPerMs(), 300, 60);
  stalled = true;
  f.run(1900, 20, deliver);
  ASSERT_GT(f.health.stalledMs(), 800);
  EXPECT_NEAR(f.health.shownBytesPerMs(), 300, 60);
  // The first acknowledgement after the pause: what it holds still takes seconds at that rate.
  stalled = false;
  f.run(1910, 20, deliver);
  EXPECT_GT(f.health.expectedArrivalMs(), 1000);
}

// A link that has not been filled for a while keeps the rate it showed for a moment, then is
// assumed to do better (a cellular uplink's capacity swings), up to the prior: it is given enough
// to show what it carries now.
TEST(LinkHealth, AnUntestedLinkIsAssumedToDoBetterUpToThePrior) {
  Feed f;
  // Given 400 kB/s, it delivers 300: a backlog builds.
  int64_t acked = 0;
  auto deliver = [&](int64_t) { return acked = std::min(f.given, acked + 3000); };
  for (int64_t t = 0; t <= 1000; t += 10) {
    f.give(4000);
    f.run(t, 20, deliver);
  }
  ASSERT_NEAR(f.health.shownBytesPerMs(), 300, 60);
  // Nothing more is given: the backlog drains at the same rate, then the link idles.
  f.run(1700, 20, deliver);
  ASSERT_EQ(f.health.heldBytes(), 0);
  EXPECT_NEAR(f.health.shownBytesPerMs(), 300, 60);
  f.run(3000, 20, deliver);
  EXPECT_GT(f.health.shownBytesPerMs(), 500);
  f.run(6000, 20, deliver);
  EXPECT_DOUBLE_EQ(f.health.shownBytesPerMs(), LinkHealth::Params{}.priorBytesPerMs);
}

}  // namespace
