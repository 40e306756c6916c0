#pragma once
#include <cstdint>
#include <cstddef>
#include <deque>
#include <vector>

// How long a receiver waits for a missing number, from what its links show: each number that came
// after a later one had opened a gap tells how long that gap took to fill (one link slower than
// another, a queue swinging). The wait covers the high quantile of the recent fill times plus a
// margin, between a floor (the configured wait) and a ceiling: a healthy short path keeps the
// stream fast, a swinging path loses nothing. In the stream's first seconds, until a few gaps have
// been seen, the wait is at least `startMs`: the first gaps of a swinging path are not lost. Copies over a second link fill no gap and are not counted. Pure: numbers and time come
// in; not thread-safe.
class AdaptiveWait {
 public:
  struct Params {
    int32_t floorMs = 120;
    int32_t ceilingMs = 1000;
    int32_t startMs = 500;         // at least this for learnMs from the first number, until
    size_t learnSamples = 16;      // learnSamples fill times are known
    int64_t learnMs = 5000;
    int64_t windowMs = 20000;      // fill times are remembered this long
    double quantile = 0.99;
    int32_t marginMs = 30;         // added to the quantile, as is a quarter of it
    uint32_t maxGap = 8192;        // a jump further ahead (or back) starts the count again
    int64_t recomputeMs = 100;     // the wait is worked out again at most this often
  };

  AdaptiveWait() : AdaptiveWait(Params{}) {}
  explicit AdaptiveWait(Params p);

  // Packet `number` arrived (over any link).
  void arrived(uint32_t number, int64_t nowMs);
  // The wait for a missing number now.
  int32_t waitMs(int64_t nowMs);
  // Gap fills currently remembered.
  size_t samples() const { return fills_.size(); }

 private:
  void recompute(int64_t nowMs);

  Params p_;
  bool started_ = false;
  int64_t firstMs_ = 0;  // when the first number came
  uint32_t head_ = 0;  // the highest number seen
  struct Open {
    uint32_t number = 0;
    int64_t openedMs = -1;  // -1: not open
  };
  std::vector<Open> open_;  // ring by number: gaps still to fill
  struct Fill {
    int64_t ms;
    int64_t fillMs;
  };
  std::deque<Fill> fills_;
  int32_t wait_ = 0;
  int64_t computedMs_ = INT64_MIN / 2;
};
