/*
 * Tests a link model driven by delivery traces. A Trace is parsed from lines of millisecond times,
 * each a delivery opportunity; it loops with its last time as the period. A TraceLink queues
 * offered packets up to a byte limit and serves them from the summed opportunities of its traces,
 * at 1500 bytes each. It adds a fixed delay and keeps release times and byte counters. Tests offer
 * packets at microsecond times, move the clock with advance, then read delivered() and counters().
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tracelink.h"

namespace {

using tracelink::Trace;
using tracelink::TraceLink;

// Link times are in microseconds, so this turns milliseconds into link time.
constexpr int64_t kMs = 1000;

// Parses `text` as a trace and fails the calling test with the parser's message when it is
// refused.
Trace traceOf(const std::string& text) {
  std::istringstream in(text);
  Trace t;
  std::string error;
  EXPECT_TRUE(Trace::parse(in, t, error)) << error;
  return t;
}

// One opportunity per ms: 12 Mbit/s.
Trace constantTrace(int ms) {
  std::string text;
  // Times 1..ms, so the trace loops with period `ms`; at 1500 bytes per 1 ms opportunity that is
  // 1500 × 8 bits / 1 ms = 12 Mbit/s.
  for (int i = 1; i <= ms; ++i) text += std::to_string(i) + "\n";
  return traceOf(text);
}

// Release times (ms) of what the link has delivered so far, in order.
std::vector<int64_t> releasesMs(TraceLink<int>& link) {
  std::vector<int64_t> out;
  // Integer division floors each release to its millisecond, so a packet released at 101.0 ms
  // reads as 101.
  for (auto& d : link.delivered()) out.push_back(d.releaseUs / kMs);
  // Clearing makes each call return only what was delivered since the previous call.
  link.delivered().clear();
  return out;
}

TEST(TraceLink, ConstantTraceCarriesItsCapacityThoughWakesAreLate) {
  Trace trace = constantTrace(1000);
  EXPECT_DOUBLE_EQ(trace.meanKbps(), 12000);
  // Arguments, as the tests below use them: the traces, the offset into the trace in ms, the
  // queue's byte limit (here 1 GiB, so nothing drops) and the delay added to each release.
  TraceLink<int> link({&trace}, 0, 1 << 30, 0);
  // More than 10 s of capacity queued at once, then the link woken only every 7.3 ms: each wake
  // serves every opportunity that fell due meanwhile.
  for (int i = 0; i < 12000; ++i) link.offer(i, 1344, 0);
  // The last wake in this loop is at 9993.7 ms, so the advance below is needed to serve the
  // opportunities up to 10000 ms.
  for (int64_t at = 0; at < 10000 * kMs; at += 7300) link.advance(at);
  link.advance(10000 * kMs);
  // 12000 × 1344 = 16,128,000 bytes queued against 10000 × 1500 = 15,000,000 bytes of capacity, so
  // the capacity is used in full and none goes unused.
  EXPECT_EQ(link.counters().bytesDelivered, 10000u * 1500);
  EXPECT_EQ(link.counters().bytesUnused, 0u);
}

TEST(TraceLink, CapacityThatFindsNothingQueuedIsLost) {
  Trace trace = constantTrace(1000);
  TraceLink<int> link({&trace}, 0, 1 << 30, 0);
  // start makes the opportunities count from time 0 although nothing is queued.
  link.start(0);
  link.advance(100 * kMs);
  for (int i = 0; i < 3; ++i) link.offer(i, 1500, 100 * kMs + 500);
  link.advance(200 * kMs);
  // One per opportunity after their arrival: the idle 100 ms were not saved up.
  EXPECT_EQ(releasesMs(link), (std::vector<int64_t>{101, 102, 103}));
  // 200 opportunities by 200 ms, of which 3 carried a packet: 197 × 1500 bytes unused.
  EXPECT_EQ(link.counters().bytesUnused, 197u * 1500);
}

TEST(TraceLink, PacketsShareAndSpanOpportunities) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<int64_t> releasesMs;
  };
  // A release is the opportunity that carries a packet's last byte. With 1000-byte packets,
  // opportunity 1 carries packet 0 and 500 bytes of packet 1; opportunity 2 carries the rest of
  // packet 1 and all of packet 2. A 4000-byte packet takes 1500 + 1500 + 1000, and the 100-byte
  // packet fits in what is left of opportunity 3.
  const Case cases[] = {
      {"full opportunities", {1500, 1500}, {1, 2}},
      {"the rest of one carries the next", {1000, 1000, 1000}, {1, 2, 2}},
      {"small packets share one", {500, 500, 500, 500}, {1, 1, 1, 2}},
      {"a large packet spans three", {4000, 100}, {3, 3}},
      {"a queue emptied mid-opportunity wastes the rest", {100}, {1}},
  };
  for (const Case& c : cases) {
    Trace trace = constantTrace(1000);
    TraceLink<int> link({&trace}, 0, 1 << 30, 0);
    int i = 0;
    for (size_t size : c.sizes) link.offer(i++, size, 0);
    link.advance(50 * kMs);
    EXPECT_EQ(releasesMs(link), c.releasesMs) << "row: " << c.name;
    size_t total = 0;
    for (size_t size : c.sizes) total += size;
    // Delivered bytes are the packets' sizes, not the capacity of the opportunities they used.
    EXPECT_EQ(link.counters().bytesDelivered, total) << "row: " << c.name;
  }
}

TEST(TraceLink, QueueDropsAtItsByteLimit) {
  Trace trace = constantTrace(1000);
  TraceLink<int> link({&trace}, 0, 5000, 0);
  EXPECT_TRUE(link.offer(0, 1500, 0));
  EXPECT_TRUE(link.offer(1, 1500, 0));
  EXPECT_TRUE(link.offer(2, 1500, 0));
  // 4500 + 1500 = 6000 exceeds the 5000-byte limit, so this packet is dropped and counted.
  EXPECT_FALSE(link.offer(3, 1500, 0));
  // 4500 + 500 = 5000 exactly, which still fits.
  EXPECT_TRUE(link.offer(4, 500, 0));
  EXPECT_EQ(link.counters().bytesDropped, 1500u);
  // Room comes back as it is carried: after one opportunity, 1500 bytes fit again.
  EXPECT_TRUE(link.offer(5, 1500, 1500));
  // At 1.5 ms the 1 ms opportunity has carried 1500 bytes, so 3500 + 1500 refills the queue to
  // 5000 and one more byte is refused.
  EXPECT_FALSE(link.offer(6, 1, 1500));
}

TEST(TraceLink, TraceLoopsWithItsLastTimeAsPeriodFromTheOffset) {
  Trace trace = traceOf("10\n20\n50\n");
  EXPECT_EQ(trace.periodMs, 50);
  // Four 50 ms periods of three opportunities each make 12.
  EXPECT_EQ(trace.countBetween(0, 200), 12);
  EXPECT_EQ(trace.countBetween(60, 110), 3);  // 60, 70, 100
  struct Case {
    int64_t offsetMs;
    std::vector<int64_t> releasesMs;  // link time, the 5 ms delay included
  };
  // With offset 60, trace times 60, 70, 100, 110, 120, 150 fall at link times 0, 10, 40, 50, 60,
  // 90, and the 5 ms delay gives the row. Offset 55 meets the same trace times 5 ms later.
  const Case cases[] = {
      {0, {15, 25, 55, 65, 75, 105}},
      {60, {5, 15, 45, 55, 65, 95}},  // trace times 60, 70, 100, 110, 120, 150
      {55, {10, 20, 50, 60, 70, 100}},
  };
  for (const Case& c : cases) {
    TraceLink<int> link({&trace}, c.offsetMs, 1 << 30, 5 * kMs);
    for (int i = 0; i < 6; ++i) link.offer(i, 1500, 0);
    link.advance(1000 * kMs);
    EXPECT_EQ(releasesMs(link), c.releasesMs) << "offset " << c.offsetMs;
  }
}

TEST(TraceLink, SumOfTracesServesOneQueue) {
  Trace a = traceOf("2\n4\n");
  Trace b = traceOf("3\n6\n");
  TraceLink<int> link({&a, &b}, 0, 1 << 30, 0);
  for (int i = 0; i < 6; ++i) link.offer(i, 1500, 0);
  link.advance(100 * kMs);
  // Trace a gives 2, 4, 6, 8 and trace b gives 3, 6, 9. Merged, they give 2, 3, 4, 6, 6, 8 for six
  // packets, two of them at 6 ms.
  EXPECT_EQ(releasesMs(link), (std::vector<int64_t>{2, 3, 4, 6, 6, 8}));
}

TEST(TraceLink, StartsAtItsFirstPacket) {
  Trace trace = constantTrace(1000);
  TraceLink<int> link({&trace}, 0, 1 << 30, 0);
  link.advance(500 * kMs);  // not started: nothing served, nothing lost
  link.offer(0, 1500, 700 * kMs);
  link.advance(800 * kMs);
  // The packet arrives at 700 ms, and the first opportunity after its arrival releases it at 701.
  EXPECT_EQ(releasesMs(link), (std::vector<int64_t>{701}));
}

TEST(Trace, ParseRefusesWhatIsNoTrace) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted: repeated and zero times, CRLF endings and a blank line. Refused: an empty text, a
  // last time of 0, falling times, and non-numbers, trailing text or negatives.
  const Case cases[] = {
      {"1\n2\n", true},  {"0\n0\n5\r\n\n", true}, {"", false},       {"0\n", false},
      {"5\n3\n", false}, {"abc\n", false},        {"7 ms\n", false}, {"-1\n4\n", false},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    Trace t;
    std::string error;
    EXPECT_EQ(Trace::parse(in, t, error), c.ok) << "text: " << c.text;
  }
}

}  // namespace
