#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "stream/plbpacket.h"
#include "stream/reorderbuffer.h"
#include "support/testutil.h"

namespace {

// Payloads carry their number, so what reaches the client tells which packet it was.
std::vector<uint8_t> payloadFor(uint32_t number) {
  std::vector<uint8_t> p(plb::kPayloadSize, static_cast<uint8_t>(number * 7));
  std::memcpy(p.data(), &number, sizeof number);
  return p;
}

ReorderBuffer::Settings settingsFor(int32_t waitMs) {
  ReorderBuffer::Settings s;
  s.waitMs = waitMs;
  return s;
}

// Delivery in virtual time, as a group's thread does it: a pass delivers what is due and logs the
// skips; the thread then waits for the next arrival or until the open gap's wait ends.
class Harness {
 public:
  explicit Harness(ReorderBuffer::Settings settings)
      : buffer(
            settings,
            [this](const uint8_t* data, int32_t length) {
              EXPECT_EQ(length, plb::kPayloadSize);
              uint32_t n;
              std::memcpy(&n, data, sizeof n);
              EXPECT_EQ(std::vector<uint8_t>(data, data + length), payloadFor(n));
              written.push_back(n);
              return failWrites ? -1 : length;
            },
            [this] { return nowMs; }) {}
  explicit Harness(int32_t waitMs = 120) : Harness(settingsFor(waitMs)) {}

  ReorderBuffer::Accepted arrive(uint32_t number, uint32_t link = 0) {
    auto p = payloadFor(number);
    return buffer.onPacket(number, p.data(), plb::kPayloadSize, link);
  }
  // One pass; returns the wait left of the open gap, -1 when nothing is stored.
  int32_t pass() {
    ReorderBuffer::Due due;
    do {
      due = buffer.deliverDue();
      if (due.skipped.count > 0) {
        skips.push_back(due.skipped);
        log += skipLine(due.skipped) + "\n";
      }
      receiverGone = receiverGone || due.writeFailed;
    } while (due.skipped.count > 0 && !due.writeFailed);
    return due.waitMs;
  }
  // A pass, then the wait for the open gap's end with nothing arriving meanwhile.
  void steps(int n) {
    for (int i = 0; i < n; ++i) sleepFor(pass());
  }
  // `ms` go by with nothing arriving; the thread wakes at each gap's end.
  void advance(int64_t ms) {
    for (int i = 0; i < 10000 && ms > 0; ++i) {
      const int32_t wait = pass();
      const int64_t step = wait > 0 ? std::min<int64_t>(wait, ms) : ms;
      nowMs += step;
      ms -= step;
    }
    pass();
  }
  // Runs passes until `count` more writes happened (or a bound is hit).
  void deliver(size_t count) {
    size_t target = written.size() + count;
    for (int i = 0; i < 10000 && written.size() < target; ++i) sleepFor(pass());
  }
  // Runs passes until nothing is stored.
  void drain() {
    for (int i = 0; i < 10000 && buffer.stored() > 0; ++i) sleepFor(pass());
  }

  bool failWrites = false;
  bool receiverGone = false;
  int64_t nowMs = 1000;
  std::vector<uint32_t> written;
  std::vector<int32_t> waits;  // the thread's waits for a gap's end
  std::vector<ReorderBuffer::Skip> skips;
  std::string log;  // the skip lines a caller logs
  ReorderBuffer buffer;

 private:
  void sleepFor(int32_t wait) {
    if (wait <= 0) return;
    waits.push_back(wait);
    nowMs += wait;
  }
};

TEST(Reorder, OutOfOrderWithinWait) {
  Harness h;
  h.arrive(2);
  EXPECT_EQ(h.pass(), 120);  // waits for 1
  h.nowMs += 6;
  EXPECT_TRUE(h.written.empty());
  h.arrive(1);
  h.arrive(3);
  h.deliver(3);
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(countLines(h.log, "SKIP"), 0);
  EXPECT_TRUE(h.waits.empty());
}

TEST(Reorder, FirstArrivalFiveSkipsOneToFourInOneStep) {
  Harness h;
  h.arrive(5);
  h.deliver(1);
  const std::string& log = h.log;
  EXPECT_EQ(h.written, (std::vector<uint32_t>{5}));
  EXPECT_EQ(h.waits, (std::vector<int32_t>{120}));  // the wait, woken for once at its end
  EXPECT_EQ(countLines(log, "-- SKIP NUMBER: "), 1);
  EXPECT_EQ(countLines(log, "-- SKIP NUMBER: 1-4 (4 numbers) last incoming: 5"), 1);
  EXPECT_EQ(h.buffer.counters().skipped, 4u);
}

// What happens to numbers that come too late, twice, or from far away; the table holds the
// last delivered number before the arrival.
TEST(Reorder, AcceptanceTable) {
  using A = ReorderBuffer::Accepted;
  struct Case {
    const char* name;
    uint32_t deliveredUpTo;  // packets 1..this delivered first (0: none)
    std::vector<uint32_t> stored;
    uint32_t number;
    A expected;
  } cases[] = {
      {"next", 3, {}, 4, A::Stored},
      {"ahead within window", 3, {}, 3 + (1u << 20), A::Stored},
      {"beyond window", 3, {}, 4 + (1u << 20), A::Implausible},
      {"0x7FFFFFF0 into a running stream", 3, {}, 0x7FFFFFF0u, A::Implausible},
      {"just delivered", 3, {}, 3, A::Late},
      {"long ago", 3000, {}, 5, A::Late},
      {"far behind", 3 + (1u << 21), {}, 2, A::Implausible},
      {"copy of a stored one", 3, {5}, 5, A::Duplicate},
  };
  for (const auto& c : cases) {
    Harness h(0);
    testing::internal::CaptureStdout();
    for (uint32_t n = 1; n <= c.deliveredUpTo && c.deliveredUpTo < 4000; ++n) h.arrive(n);
    if (c.deliveredUpTo >= 4000) {  // one packet far on: the numbers before it are skipped in one step
      h.arrive(1);
      h.deliver(1);
      for (uint32_t n = 1u << 20; n <= c.deliveredUpTo; n += 1u << 20) h.arrive(n), h.drain();
      h.arrive(c.deliveredUpTo);
    }
    h.drain();
    ASSERT_EQ(h.buffer.lastDelivered(), c.deliveredUpTo) << "row: " << c.name;
    for (uint32_t n : c.stored) h.arrive(n);
    EXPECT_EQ(h.arrive(c.number), c.expected) << "row: " << c.name;
    testing::internal::GetCapturedStdout();
    auto k = h.buffer.counters();
    EXPECT_EQ(k.implausible, c.expected == A::Implausible ? 1u : 0u) << "row: " << c.name;
    EXPECT_EQ(k.late, c.expected == A::Late ? 1u : 0u) << "row: " << c.name;
    EXPECT_EQ(k.duplicates, c.expected == A::Duplicate ? 1u : 0u) << "row: " << c.name;
  }
}

// Delivery across the signed and the unsigned boundary: in order, nothing skipped, nothing refused.
TEST(Reorder, WrapAround) {
  struct Case {
    const char* name;
    uint32_t first;
  } cases[] = {{"2^31", 0x7FFFFFF0u}, {"2^32", 0xFFFFFFF0u}};
  for (const auto& c : cases) {
    Harness h(120);
    testing::internal::CaptureStdout();
    // The stream is joined at `first` (its sender kept numbering), then comes with a little disorder
    // and one loss.
    h.arrive(c.first);
    h.drain();
    std::vector<uint32_t> expected{c.first};
    for (uint32_t j = 0; j < 40; ++j) {
      if ((j ^ 1u) == 24) continue;      // first + 25 is lost
      h.arrive(c.first + 1 + (j ^ 1u));  // pairs swapped
    }
    h.drain();
    testing::internal::GetCapturedStdout();
    const std::string& log = h.log;
    for (uint32_t i = 1; i <= 40; ++i)
      if (i != 25) expected.push_back(c.first + i);
    EXPECT_EQ(h.written, expected) << "row: " << c.name;
    EXPECT_EQ(countLines(log, "-- SKIP NUMBER: "), 1) << "row: " << c.name;
    auto k = h.buffer.counters();
    EXPECT_EQ(k.skipped, 1u) << "row: " << c.name;
    EXPECT_EQ(k.late + k.implausible, 0u) << "row: " << c.name;
    EXPECT_EQ(h.buffer.lastIncoming(), c.first + 40) << "row: " << c.name;
  }
}

// A sender that starts its stream again numbers from 1: eight small numbers behind the stream, after
// a quiet spell, close together and with nothing newer among them, start the new stream. Copies over
// a backup link, stragglers of a stream that goes on, and a young stream's own copies do not; nor
// does a straggler of the old stream once the new one runs.
TEST(Reorder, SmallNumbersAfterAQuietSpellStartTheStreamAgain) {
  struct Case {
    const char* name;
    uint32_t deliveredUpTo;  // packet 1, then steps within the window (all between skipped)
    int64_t quietMs;         // between the last delivery and the arrivals
    int64_t spacingMs;       // between one arrival and the next
    std::vector<uint32_t> arrivals;
    std::vector<uint32_t> written;  // after the arrivals
  } cases[] = {
      {"a new stream, a little out of order",
       3000,
       600,
       0,
       {2, 1, 3, 5, 4, 6, 8, 7, 9, 10},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a new stream that lost its first", 3000, 600, 0, {2, 3, 4, 5, 6, 7, 8, 9, 10}, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a new stream after a stream far on",
       3 + (1u << 21),
       600,
       0,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"a new stream after a stream past 2^31",
       3'000'000'000u,
       600,
       0,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"copies over a backup link, no quiet", 3000, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
      {"copies in a young stream after a quiet spell", 100, 600, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
      {"seven are not enough", 3000, 600, 0, {1, 2, 3, 4, 5, 6, 7}, {}},
      {"small numbers spread over a long silence", 3000, 600, 300, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"stragglers among new packets", 3000, 600, 0, {1, 3001, 2, 3, 4, 5, 6, 7, 3002, 8, 9, 10}, {3001, 3002}},
      {"copies of one small number", 3000, 600, 0, {5, 5, 5, 5, 5, 5, 5, 5, 5}, {}},
      {"numbers past 64 do not count", 3000, 600, 0, {65, 66, 67, 68, 69, 70, 71, 72}, {}},
      {"an old straggler after the new stream began",
       500000,
       600,
       0,
       {1, 2, 3, 4, 5, 6, 7, 8, 499990, 9, 10},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    Harness h(0);
    testing::internal::CaptureStdout();
    for (uint32_t n = 1; n < c.deliveredUpTo; n += 1u << 20) h.arrive(n), h.drain();
    h.arrive(c.deliveredUpTo);
    h.drain();
    ASSERT_EQ(h.buffer.lastDelivered(), c.deliveredUpTo) << "row: " << c.name;
    h.written.clear();
    h.nowMs += c.quietMs;
    for (uint32_t n : c.arrivals) {
      h.arrive(n);
      h.nowMs += c.spacingMs;
    }
    h.drain();
    std::string log = testing::internal::GetCapturedStdout();
    const bool again = !c.written.empty() && c.written.front() < 100;
    EXPECT_EQ(h.written, c.written) << "row: " << c.name;
    EXPECT_EQ(countLines(log, "-- NUMBERS START AGAIN: "), again ? 1 : 0) << "row: " << c.name;
  }
}

// The window moves only as fast as the stream can. A stream of 1,000 packets a second comes over links
// 0 and 1 (one packet a millisecond, taking turns) and is delivered as it comes; then a row's arrivals,
// then the stream goes on over links 0 and 1. A number further on than the stream can have come is held
// apart until a second link brings one near it, the stream reaches it, or its link alone carries the
// stream; a new link's numbers do not move the window.
TEST(Reorder, FarNumbersWaitForAnotherLinkOrTheStream) {
  struct Arrival {
    uint32_t number;
    uint32_t link;
    int64_t afterMs;  // since the arrival before
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    uint32_t head;                                       // the window's head after the arrivals
    uint32_t goesOnFrom, goesOnTo;                       // the stream after them
    uint32_t lost;                                       // a number the stream loses on the way (0: none)
    std::vector<std::pair<uint32_t, uint32_t>> written;  // ranges
    uint64_t skipped, implausible;
  } cases[] = {
      {"one packet 2^20 ahead from a new link",
       {{3000 + (1u << 20) - 10000, 2, 1}},
       3000,
       3001,
       4000,
       0,
       {{1, 4000}},
       0,
       1},
      {"one packet far ahead from a link of the stream", {{53000, 1, 1}}, 3000, 3001, 4000, 0, {{1, 4000}}, 0, 1},
      {"a jump on two links",
       {{23000, 0, 1}, {23001, 1, 1}},
       23001,
       23002,
       24000,
       0,
       {{1, 3000}, {23000, 24000}},
       19999,
       1},
      {"a jump that two new links agree on", {{23000, 2, 1}, {23001, 3, 1}}, 3000, 3001, 4000, 0, {{1, 4000}}, 0, 2},
      {"a packet far ahead that the stream reaches", {{4500, 2, 1}}, 3000, 3001, 5000, 4500, {{1, 5000}}, 0, 1},
      {"the stream after a quiet spell of 5 s",
       {{8000, 0, 5000}},
       8000,
       8001,
       9000,
       0,
       {{1, 3000}, {8000, 9000}},
       4999,
       0},
      {"a link alone after a quiet spell, far beyond the rate",
       {{53000, 0, 5000}},
       53000,
       53001,
       54000,
       0,
       {{1, 3000}, {53000, 54000}},
       49999,
       0},
      {"a new link's packet within reach is not skipped to", {{4000, 2, 1}}, 3000, 3001, 4100, 0, {{1, 4100}}, 0, 0},
      {"a new link does not move the window",
       {{4200, 2, 1}, {5400, 2, 1}},
       3000,
       3001,
       4000,
       0,
       {{1, 4000}, {4200, 4200}},
       199,
       1},
  };
  for (const auto& c : cases) {
    Harness h(120);
    testing::internal::CaptureStdout();
    for (uint32_t n = 1; n <= 3000; ++n) {
      h.arrive(n, n % 2);
      h.pass();
      h.nowMs += 1;
    }
    for (const Arrival& a : c.arrivals) {
      h.nowMs += a.afterMs;
      h.arrive(a.number, a.link);
      h.pass();
    }
    EXPECT_EQ(h.buffer.lastIncoming(), c.head) << "row: " << c.name;
    for (uint32_t n = c.goesOnFrom; n <= c.goesOnTo; ++n) {
      h.nowMs += 1;
      if (n != c.lost) h.arrive(n, n % 2);
      h.pass();
    }
    h.drain();
    testing::internal::GetCapturedStdout();
    std::vector<uint32_t> expected;
    for (auto [from, to] : c.written)
      for (uint32_t n = from; n <= to; ++n) expected.push_back(n);
    EXPECT_EQ(h.written, expected) << "row: " << c.name;
    auto k = h.buffer.counters();
    EXPECT_EQ(k.skipped, c.skipped) << "row: " << c.name;
    EXPECT_EQ(k.implausible, c.implausible) << "row: " << c.name;
  }
}

// A real stream over links of different delay, one of which joins late, some packets lost: the rules
// for numbers far ahead never hold up or skip what the links bring when the wait covers their spread.
TEST(Reorder, LinksOfDifferentDelayAndALateJoinerLoseNothing) {
  std::mt19937 rng(777);
  testing::internal::CaptureStdout();
  for (int round = 0; round < 5; ++round) {
    // Link 2 joins at 1 s: the slowest link in even rounds, the fastest in odd ones.
    const int64_t delays[] = {round % 2 ? 150 : 0, round % 2 ? 300 : 150, round % 2 ? 0 : 300};
    std::multimap<int64_t, uint32_t> arrivals;  // time -> number
    std::map<uint32_t, uint32_t> linkOf;
    std::set<uint32_t> lost;
    constexpr uint32_t kTotal = 4000;  // one a millisecond
    for (uint32_t n = 1; n <= kTotal; ++n) {
      const uint32_t link = n < 1000 ? rng() % 2 : rng() % 3;
      if (rng() % 50 == 0) {
        lost.insert(n);
        continue;
      }
      arrivals.emplace(static_cast<int64_t>(n) + delays[link] + rng() % 20, n);
      linkOf[n] = link;
    }
    Harness h(500);
    auto next = arrivals.begin();
    for (int64_t t = 0; t < kTotal + 2000; ++t) {
      h.nowMs = 1000 + t;
      for (; next != arrivals.end() && next->first <= t; ++next) h.arrive(next->second, linkOf[next->second]);
      h.pass();
    }
    std::vector<uint32_t> expected;
    for (uint32_t n = 1; n <= kTotal; ++n)
      if (!lost.count(n)) expected.push_back(n);
    // The last lost numbers after the last arrival are never skipped to: nothing comes after them.
    while (!lost.empty() && *lost.rbegin() > expected.back()) lost.erase(std::prev(lost.end()));
    EXPECT_EQ(h.written, expected) << "round " << round;
    auto k = h.buffer.counters();
    EXPECT_EQ(k.skipped, lost.size()) << "round " << round;
    EXPECT_EQ(k.implausible + k.late, 0u) << "round " << round;
  }
  testing::internal::GetCapturedStdout();
}

// The packets that start a new stream are held to the store's limit like any others.
TEST(Reorder, ANewStreamsFirstPacketsKeepToTheStoreLimit) {
  ReorderBuffer::Settings settings = settingsFor(0);
  settings.maxStored = 4;
  Harness h(settings);
  testing::internal::CaptureStdout();
  h.arrive(1);
  h.arrive(3000);
  h.drain();
  h.written.clear();
  h.nowMs += 600;
  for (uint32_t n = 1; n <= 8; ++n) h.arrive(n);
  EXPECT_EQ(h.buffer.stored(), 4u);
  h.drain();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(h.buffer.counters().overflow, 4u);
}

TEST(Reorder, LongGapSkippedInOneStepWithOneLine) {
  Harness h(120);
  h.arrive(1);
  h.arrive(500001);
  h.drain();
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 500001}));
  EXPECT_EQ(countLines(h.log, "-- SKIP NUMBER: "), 1);
  EXPECT_EQ(countLines(h.log, "-- SKIP NUMBER: 2-500000 (499999 numbers)"), 1);
  EXPECT_EQ(h.buffer.counters().skipped, 499999u);
  EXPECT_EQ(h.waits, (std::vector<int32_t>{120}));  // one wait, not one per number
}

// Scattered losses: each gap's wait runs from when it was first seen, so gaps seen together
// cost one wait together, not one wait each after every delivery.
TEST(Reorder, GapWaitCountsFromFirstSight) {
  Harness h(120);
  for (uint32_t n = 1; n <= 40; ++n)
    if (n % 10 != 5) h.arrive(n);  // 5, 15, 25, 35 lost, all seen at once
  h.drain();
  EXPECT_EQ(h.written.size(), 36u);
  EXPECT_EQ(countLines(h.log, "-- SKIP NUMBER: "), 4);
  EXPECT_EQ(h.nowMs - 1000, 120);  // one wait in all
}

TEST(Reorder, GapSeenLaterWaitsItsOwnTime) {
  Harness h(120);
  h.arrive(1);
  h.arrive(3);               // gap at 2 seen at 1000
  EXPECT_EQ(h.pass(), 120);  // 1 delivered
  h.advance(60);             // 60 ms waited for 2
  h.arrive(5);               // gap at 4 seen at 1060
  h.advance(20);             // 1080
  h.arrive(2);
  EXPECT_EQ(h.pass(), 100);  // 2 and 3; the gap at 4 has 100 ms left
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 2, 3}));
  int64_t before = h.nowMs;
  h.deliver(1);  // 5, after the gap at 4 has waited its 120 ms
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(h.nowMs, 1060 + 120);
  EXPECT_EQ(h.nowMs - before, 100);  // not a fresh 120 after delivering 3
}

TEST(Reorder, FullStoreSkipsAtOnceAndCountsOverflow) {
  ReorderBuffer::Settings s = settingsFor(1000);
  s.maxStored = 4;
  Harness h(s);
  for (uint32_t n = 2; n <= 7; ++n) h.arrive(n);  // 1 lost; 6 and 7 find the store full
  h.steps(1);                                     // no wait: the store is full
  h.drain();
  EXPECT_EQ(h.written, (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(h.buffer.counters().overflow, 2u);
  EXPECT_EQ(h.nowMs, 1000);
}

// Nothing stored: no gap to wake for; the caller waits for the next arrival alone.
TEST(Reorder, AnEmptyStoreAsksForNoWake) {
  Harness h(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.pass(), -1);
  Harness h2(120);
  h2.arrive(1);
  h2.deliver(1);
  EXPECT_EQ(h2.pass(), -1);
  EXPECT_TRUE(h2.waits.empty());
  EXPECT_EQ(h2.nowMs, 1000);
}

TEST(Reorder, ClientGoneIsReported) {
  Harness h;
  h.failWrites = true;
  h.arrive(1);
  h.arrive(2);
  h.steps(1);
  EXPECT_TRUE(h.receiverGone);
  EXPECT_EQ(h.buffer.lastDelivered(), 1u);
  EXPECT_EQ(h.buffer.stored(), 1u);  // nothing more once it failed
}

// The endpoint's group thread delivers between reads: all that is due at once, never a sleep,
// and the wait left for the open gap so it can wake in time.
TEST(Reorder, DeliverDueWritesWhatIsDueAndTellsTheWait) {
  Harness h(120);
  EXPECT_EQ(h.buffer.deliverDue().waitMs, -1);
  h.arrive(1);
  h.arrive(2);
  h.arrive(4);
  EXPECT_EQ(h.buffer.deliverDue().waitMs, 120);
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 2}));
  h.nowMs += 50;
  EXPECT_EQ(h.buffer.deliverDue().waitMs, 70);
  h.nowMs += 70;
  // The skip is told, and delivery stops after it so that the caller logs it in order.
  ReorderBuffer::Due due = h.buffer.deliverDue();
  EXPECT_EQ(due.skipped.from, 3u);
  EXPECT_EQ(due.skipped.count, 1u);
  EXPECT_EQ(due.skipped.lastIncoming, 4u);
  EXPECT_EQ(skipLine(due.skipped), "-- SKIP NUMBER: 3 last incoming: 4");
  EXPECT_EQ(h.buffer.deliverDue().waitMs, -1);
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(h.buffer.counters().skipped, 1u);
  // A receiver that is gone ends it after the write that found out.
  h.failWrites = true;
  h.arrive(5);
  h.arrive(6);
  EXPECT_TRUE(h.buffer.deliverDue().writeFailed);
  EXPECT_EQ(h.written.back(), 5u);
  EXPECT_EQ(h.buffer.stored(), 1u);
}

TEST(Reorder, OddPayloadSizeIsStoredAsFullPayload) {
  Harness h;
  testing::internal::CaptureStdout();
  std::vector<uint8_t> big(2000, 9);
  auto expected = payloadFor(1);
  std::copy(expected.begin(), expected.end(), big.begin());
  h.buffer.onPacket(1, big.data(), 2000);
  h.deliver(1);
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "-- ERROR: --BAD PLB SZ:2000"), 1);
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1}));
}

// Numbers further ahead than the ring of slots reaches wait apart and come into it in order as the
// stream moves on: copies are still refused, and order and skips are as for near numbers.
TEST(Reorder, NumbersBeyondTheRingKeepTheirOrder) {
  using A = ReorderBuffer::Accepted;
  ReorderBuffer::Settings s = settingsFor(120);
  s.maxStored = 64;  // the smallest ring: 64 places
  Harness h(s);
  for (uint32_t n : {1u, 2u, 3u}) EXPECT_EQ(h.arrive(n), A::Stored);
  for (uint32_t n : {200u, 70u, 130u, 66u}) EXPECT_EQ(h.arrive(n), A::Stored) << n;
  EXPECT_EQ(h.arrive(130), A::Duplicate);
  EXPECT_EQ(h.arrive(66), A::Duplicate);
  h.drain();
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 2, 3, 66, 70, 130, 200}));
  EXPECT_EQ(countLines(h.log, "-- SKIP NUMBER: 4-65 (62 numbers) last incoming: 200"), 1);
  EXPECT_EQ(countLines(h.log, "-- SKIP NUMBER: "), 4);
  EXPECT_EQ(h.buffer.counters().skipped, 200u - 7u);
  EXPECT_EQ(h.arrive(130), A::Late);
}

// Any arrival order with duplicates and losses: delivery strictly increases, each number at most
// once, and no number that had arrived before its skip is ever skipped.
TEST(Reorder, PropertyRandomArrivals) {
  std::mt19937 rng(12345);
  testing::internal::CaptureStdout();
  for (int round = 0; round < 200; ++round) {
    const uint32_t total = 1 + rng() % 300;
    std::vector<uint32_t> arrivals;
    for (uint32_t n = 1; n <= total; ++n) {
      if (rng() % 10 == 0) continue;  // lost
      arrivals.push_back(n);
      if (rng() % 4 == 0) arrivals.push_back(n);  // second link's copy
    }
    // Local disorder, as from links of different delay.
    for (size_t i = 0; i + 1 < arrivals.size(); ++i)
      if (rng() % 3 == 0) std::swap(arrivals[i], arrivals[std::min(arrivals.size() - 1, i + rng() % 6)]);

    Harness h(static_cast<int32_t>(rng() % 3 * 4));
    std::set<uint32_t> arrived;
    size_t next = 0;
    int passes = 0;
    while (next < arrivals.size() || h.buffer.stored() > 0) {
      for (uint32_t k = rng() % 4; k > 0 && next < arrivals.size(); --k) {
        if (arrivals[next] > h.buffer.lastDelivered()) arrived.insert(arrivals[next]);
        h.arrive(arrivals[next++]);
      }
      const size_t skipsBefore = h.skips.size();
      const int32_t wait = h.pass();
      for (size_t i = skipsBefore; i < h.skips.size(); ++i)
        for (uint32_t n = h.skips[i].from; n != h.skips[i].from + h.skips[i].count; ++n)
          ASSERT_EQ(arrived.count(n), 0u) << "round " << round << " skipped a stored number";
      // Arrivals come at any moment of a gap's wait, not only at its end.
      if (wait > 0) h.nowMs += std::min<int32_t>(wait, 1 + static_cast<int32_t>(rng() % 3));
      if (++passes > 100000) break;
    }
    ASSERT_TRUE(std::is_sorted(h.written.begin(), h.written.end())) << "round " << round;
    ASSERT_EQ(std::adjacent_find(h.written.begin(), h.written.end()), h.written.end()) << "round " << round;
    ASSERT_EQ(std::set<uint32_t>(h.written.begin(), h.written.end()), arrived) << "round " << round;
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
