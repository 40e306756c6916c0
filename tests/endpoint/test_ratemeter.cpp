#include <gtest/gtest.h>

#include "endpoint/ratemeter.h"

namespace {

using ep::RateMeter;

// Rates in virtual time: a steady count, one that stops (a stalled writer), a burst, nothing yet.
TEST(EndpointRateMeter, ReadsTheLastTwoSecondsAndFallsWhenTheCountStops) {
  struct Case {
    const char* name;
    int64_t untilMs;      // a note every 20 ms from 0 up to here, ...
    uint64_t bytesPerMs;  // ... of this many bytes a millisecond
    int64_t readAtMs;
    double kbps;
  };
  const Case cases[] = {
      {"steady", 5000, 1000, 5000, 8000},
      {"steady, read a little later", 5000, 1000, 5010, 8000 * 2000.0 / 2010},
      {"stopped a second ago", 5000, 1000, 6000, 4000},
      {"stopped two seconds ago", 5000, 1000, 7000, 0},
      {"stopped long ago", 5000, 1000, 60000, 0},
      {"younger than the window", 1000, 1000, 1000, 8000},
      {"one note only", 0, 1000, 500, 0},
  };
  for (const auto& c : cases) {
    RateMeter meter;
    for (int64_t t = 0; t <= c.untilMs; t += 20) meter.note(t, static_cast<uint64_t>(t) * c.bytesPerMs);
    EXPECT_NEAR(meter.kbps(c.readAtMs), c.kbps, c.kbps * 0.03 + 0.001) << "row: " << c.name;
  }
  RateMeter fresh;
  EXPECT_EQ(fresh.kbps(1000), 0) << "nothing noted";
}

// A count that starts again after a long pause reads what came since, not an average with the pause.
TEST(EndpointRateMeter, ACountThatResumesReadsItsNewRate) {
  RateMeter meter;
  for (int64_t t = 0; t <= 2000; t += 20) meter.note(t, 0);
  for (int64_t t = 30000; t <= 33000; t += 20) meter.note(t, static_cast<uint64_t>(t - 30000) * 500);
  EXPECT_NEAR(meter.kbps(33000), 4000, 120);
}

}  // namespace
