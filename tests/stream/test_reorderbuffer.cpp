#include <gtest/gtest.h>

#include <algorithm>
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

class Harness {
 public:
  explicit Harness(int32_t inWaitMs = 120)
      : buffer(
            inWaitMs,
            [this](const uint8_t* data, int32_t length) {
              EXPECT_EQ(length, plb::kPayloadSize);
              uint32_t n;
              std::memcpy(&n, data, sizeof n);
              EXPECT_EQ(std::vector<uint8_t>(data, data + length), payloadFor(n));
              written.push_back(n);
              return failWrites ? -1 : length;
            },
            [this](int32_t ms) { sleeps.push_back(ms); }, stop),
        budget(inWaitMs) {}

  void arrive(uint32_t number) {
    auto p = payloadFor(number);
    buffer.onPacket(0, number, p.data(), plb::kPayloadSize);
  }
  void steps(int n) {
    for (int i = 0; i < n; ++i) buffer.deliverStep(budget);
  }
  // Runs passes until `count` more writes happened (or a bound is hit).
  void deliver(size_t count) {
    size_t target = written.size() + count;
    for (int i = 0; i < 10000 && written.size() < target; ++i) buffer.deliverStep(budget);
  }

  std::atomic<bool> stop{false};
  bool failWrites = false;
  std::vector<uint32_t> written;
  std::vector<int32_t> sleeps;
  ReorderBuffer buffer;
  int32_t budget;
};

TEST(Reorder, OutOfOrderWithinBudget) {
  Harness h;
  testing::internal::CaptureStdout();
  h.arrive(2);
  h.steps(3);  // waits for 1
  h.arrive(1);
  h.arrive(3);
  h.deliver(3);
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "SKIP"), 0);
  EXPECT_EQ(h.sleeps, (std::vector<int32_t>{2, 2, 2}));
}

TEST(Reorder, FirstArrivalFiveSkipsOneToFour) {
  Harness h;
  testing::internal::CaptureStdout();
  h.arrive(5);
  h.steps(60 + 4 + 1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.written, (std::vector<uint32_t>{5}));
  EXPECT_EQ(std::count(h.sleeps.begin(), h.sleeps.end(), 2), 60);  // the budget, in 2 ms sleeps
  for (int skipped : {0, 1, 2, 3})
    EXPECT_EQ(countLines(log, "-- SKIP NUMBER: " + std::to_string(skipped) + " last incoming: 5"), 1);
}

TEST(Reorder, LateAndDuplicateNumbers) {
  Harness h(0);
  testing::internal::CaptureStdout();
  h.arrive(1);
  h.arrive(1);  // second link's copy while the first is stored: silent
  h.deliver(1);
  h.arrive(1);  // the number just delivered
  h.arrive(3);
  h.steps(1);  // skips 2 at once: no budget with in_wait_ms 0
  h.arrive(4);
  h.deliver(2);
  h.arrive(2);  // skipped earlier
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(countLines(log, "-- old number --- :1 , less :1"), 1);
  EXPECT_EQ(countLines(log, "-- old number --- :2 , less :4"), 1);
  EXPECT_EQ(countLines(log, "-- SKIP NUMBER: 1 last incoming: 3"), 1);
  EXPECT_EQ(h.buffer.stored(), 0u);
}

TEST(Reorder, IdleLoopSleepsInWait) {
  Harness h(0);
  h.steps(3);
  EXPECT_EQ(h.sleeps, (std::vector<int32_t>{0, 0, 0}));
  Harness h2(120);
  h2.arrive(1);
  h2.deliver(1);
  h2.steps(61);  // budget spent, nothing newer: idle sleeps
  EXPECT_EQ(h2.sleeps.back(), 120);
}

TEST(Reorder, ClientGoneStopsGroup) {
  Harness h;
  h.failWrites = true;
  testing::internal::CaptureStdout();
  h.arrive(1);
  h.steps(1);
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "OUT ERROR: left is closed. Shutdown group."), 1);
  EXPECT_TRUE(h.stop);
  EXPECT_EQ(h.buffer.lastDelivered(), 1u);
}

TEST(Reorder, OddPayloadSizeIsStoredAsFullPayload) {
  Harness h;
  testing::internal::CaptureStdout();
  std::vector<uint8_t> big(2000, 9);
  uint32_t one = 1;
  std::memcpy(big.data(), &one, sizeof one);
  auto expected = payloadFor(1);
  std::copy(expected.begin(), expected.end(), big.begin());
  h.buffer.onPacket(0, 1, big.data(), 2000);
  h.deliver(1);
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "-- ERROR: --BAD PLB SZ:2000"), 1);
  EXPECT_EQ(h.written, (std::vector<uint32_t>{1}));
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
    while (next < arrivals.size() || h.buffer.stored() > 0) {
      for (uint32_t k = rng() % 4; k > 0 && next < arrivals.size(); --k) {
        if (arrivals[next] > h.buffer.lastDelivered()) arrived.insert(arrivals[next]);
        h.arrive(arrivals[next++]);
      }
      uint32_t before = h.buffer.lastDelivered();
      size_t writes = h.written.size();
      h.steps(1);
      if (h.buffer.lastDelivered() != before && h.written.size() == writes) {
        ASSERT_EQ(arrived.count(h.buffer.lastDelivered()), 0u) << "round " << round << " skipped a stored number";
      }
      if (h.sleeps.size() > 100000) break;
    }
    ASSERT_TRUE(std::is_sorted(h.written.begin(), h.written.end())) << "round " << round;
    ASSERT_EQ(std::adjacent_find(h.written.begin(), h.written.end()), h.written.end()) << "round " << round;
    ASSERT_EQ(std::set<uint32_t>(h.written.begin(), h.written.end()), arrived) << "round " << round;
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
