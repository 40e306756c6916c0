/*
 * Tests TrafficStats, which turns running byte totals reported per interface into kbit/s rates
 * with a short history, and RecentEvents, which keeps the newest event lines as a JSON array. A
 * pass goes beginPass with the time in nanoseconds, which returns the whole seconds since the last
 * pass, then add for each link, then computeRates with those seconds; snapshot reads the records
 * per interface. INT32_MIN stands for a rate that could not be computed.
 */
#include <gtest/gtest.h>

#include <climits>

#include "app/recentevents.h"
#include "core/trafficstats.h"

namespace {

// beginPass takes nanoseconds, so tests give times in seconds times kSec.
constexpr int64_t kSec = 1000000000;

// One pass at `at` seconds in which `eth0` reports its running total.
void report(TrafficStats& stats, int64_t at, uint64_t total) {
  int64_t seconds = stats.beginPass(at * kSec);
  stats.add("eth0", total, true);
  stats.computeRates(seconds);
}

TEST(TrafficStats, RateOfTheInterval) {
  TrafficStats stats;
  report(stats, 100, 1000000);
  report(stats, 105, 1640000);
  auto rec = stats.snapshot().at("eth0");
  EXPECT_EQ(rec.outKbs, 1000);  // 640000 * 8 / 5120
  EXPECT_EQ(rec.outHistory.back(), 1000);
  EXPECT_TRUE(rec.inHistory.size() == rec.outHistory.size());
}

TEST(TrafficStats, LinksOfOneInterfaceAddUp) {
  TrafficStats stats;
  // An empty pass at time 0 sets the start, so the next pass measures 5 whole seconds.
  stats.beginPass(0);
  stats.computeRates(0);
  int64_t seconds = stats.beginPass(5 * kSec);
  stats.add("eth0", 320000, true);
  stats.add("eth0", 320000, true);
  // The flag picks the direction: eth0 is read as outKbs, wlan0 as inKbs; 5120 bytes over 5 s
  // gives 5120 * 8 / 5120 = 8.
  stats.add("wlan0", 5120, false);
  stats.computeRates(seconds);
  auto map = stats.snapshot();
  EXPECT_EQ(map.at("eth0").outKbs, 1000);
  EXPECT_EQ(map.at("wlan0").inKbs, 8);
}

TEST(TrafficStats, ClosedLinkGivesMinOnceThenZero) {
  TrafficStats stats;
  report(stats, 0, 0);
  report(stats, 5, 640000);
  // The pass just after the link stops reporting gives INT32_MIN; the one after that gives 0 and
  // records it in the history.
  int64_t seconds = stats.beginPass(10 * kSec);  // the link is gone: no report
  stats.computeRates(seconds);
  auto rec = stats.snapshot().at("eth0");
  EXPECT_EQ(rec.outKbs, INT32_MIN);
  size_t before = rec.outHistory.size();
  seconds = stats.beginPass(15 * kSec);
  stats.computeRates(seconds);
  rec = stats.snapshot().at("eth0");
  EXPECT_EQ(rec.outKbs, 0);
  EXPECT_EQ(rec.outHistory.size(), before + 1);
  EXPECT_EQ(rec.outHistory.back(), 0);
}

TEST(TrafficStats, PassWithinASecondAddsNothing) {
  TrafficStats stats;
  report(stats, 10, 0);
  size_t before = stats.snapshot().at("eth0").outHistory.size();
  // Half a second after the last pass beginPass returns 0 seconds, so no rate is computed and the
  // history keeps its length.
  int64_t seconds = stats.beginPass(10 * kSec + kSec / 2);
  stats.add("eth0", 1000, true);
  stats.computeRates(seconds);
  auto rec = stats.snapshot().at("eth0");
  EXPECT_EQ(rec.outKbs, INT32_MIN);
  EXPECT_EQ(rec.outHistory.size(), before);
}

TEST(TrafficStats, HistoryKeepsTenNewest) {
  TrafficStats stats;
  // 640 bytes per 5 s is 640 * 8 / 5120 = 1 kbit/s.
  for (int i = 0; i <= 11; ++i) report(stats, i * 5, static_cast<uint64_t>(i) * 640);  // 1 kbit/s more each pass
  auto h = stats.snapshot().at("eth0").outHistory;
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front(), 1);  // the 11 rates were 0 (first pass) and then 1 each... oldest dropped
  EXPECT_EQ(h.back(), 1);
}

TEST(TrafficStats, RateArithmetic) {
  struct Case {
    const char* name;
    uint64_t delta;
    int64_t seconds;
    int32_t kbs;
  };
  // Traced: 639 * 8 / 5120 is 0.998, truncated to 0; a total that fell makes the unsigned delta
  // huge, and that gives INT32_MIN rather than a rate; 1342177280 * 8 / 5120 is exactly 2097152.
  const Case cases[] = {
      {"example", 640000, 5, 1000},
      {"truncates", 639, 5, 0},
      {"zero seconds", 10, 0, INT32_MIN},
      {"nothing in zero seconds", 0, 0, INT32_MIN},
      {"fallen total wraps", static_cast<uint64_t>(-1000), 5, INT32_MIN},
      {"just fits", 1342177280ull, 5, 2097152},
  };
  for (const auto& c : cases) EXPECT_EQ(TrafficStats::rateKbs(c.delta, c.seconds), c.kbs) << "row: " << c.name;
}

TEST(RecentEvents, KeepsFiveNewestFirstAsJson) {
  RecentEvents events;
  EXPECT_EQ(events.json(), "[]");
  // Six added, so e1 is the one dropped; each entry reads "<first> : <second>".
  for (int i = 1; i <= 6; ++i) events.add("T", "e" + std::to_string(i));
  EXPECT_EQ(events.json(), "[\"T : e6\",\"T : e5\",\"T : e4\",\"T : e3\",\"T : e2\"]");
}

TEST(RecentEvents, EscapesForJson) {
  RecentEvents events;
  events.add("T", "say \"hi\"\\ \n\x01");
  EXPECT_EQ(events.json(), "[\"T : say \\\"hi\\\"\\\\ \\n\\u0001\"]");
}

}  // namespace
