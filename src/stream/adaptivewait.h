#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// How long a receiver waits for a missing number, from what its links show: each number that came
// after a later one had opened a gap tells how long that gap took to fill (one link slower than
// another, a queue swinging), and each copy that came over a second link after the first tells how
// long a gap would have taken had it gone over that link alone. The wait covers the high quantile
// of the recent samples plus a margin, between a floor (the configured wait) and a ceiling: a
// healthy short path keeps the stream fast, a swinging path loses nothing. In the stream's first
// seconds the wait is at least `startMs`: a swing seen once is covered from then on, not before. The
// wait rises at once and comes down slowly, so a calm spell does not leave the next swing uncovered. Pure: numbers and
// time come in; not thread-safe.
class AdaptiveWait {
 public:
  struct Params {
    int32_t floorMs = 120;
    int32_t ceilingMs = 1000;
    int32_t startMs = 500;  // at least this for learnMs from the first number
    int64_t learnMs = 10000;
    int64_t windowMs = 30000;   // samples are remembered this long
    double quantile = 0.999;    // a skipped number is worse than a late one
    int32_t marginMs = 30;      // added to the quantile, as is a quarter of it
    uint32_t maxGap = 8192;     // a jump further ahead (or back) starts the count again
    int64_t recomputeMs = 100;  // the wait is worked out again at most this often
    int32_t fallPerS = 10;      // it rises at once, and falls by at most this much a second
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
  void note(int64_t nowMs, int64_t fillMs);

  Params p_;
  bool started_ = false;
  int64_t firstMs_ = 0;  // when the first number came
  uint32_t head_ = 0;    // the highest number seen
  struct Open {
    uint32_t number = 0;
    int64_t openedMs = -1;   // -1: not open
    int64_t arrivedMs = -1;  // when its first copy came; -1: not yet
  };
  std::vector<Open> open_;  // ring by number: gaps still to fill, and first arrivals
  struct Fill {
    int64_t ms;
    int64_t fillMs;
  };
  std::deque<Fill> fills_;
  int32_t wait_ = 0;
  bool computed_ = false;
  int64_t computedMs_ = 0;
};
