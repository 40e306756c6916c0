#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// The rate of a growing byte total over the last second, and when the total last grew: what a
// link sent, or what the far end acknowledged of it. Fed at every poll of the link; pure, time
// comes in. A total that stops growing reads 0 one window later, whether or not it is still fed.
class RateMeter {
 public:
  static constexpr int64_t kWindowMs = 1000;
  // Samples are kept this far apart, so the window holds a handful at any poll rate.
  static constexpr int64_t kStepMs = 100;

  // The total at `nowMs`; a total below the last one is taken as no growth.
  void note(int64_t nowMs, uint64_t total);
  // kbit/s (bits per millisecond) over the window that ends at `nowMs`.
  double kbps(int64_t nowMs) const;
  // When the total last grew (-1: never).
  int64_t lastGrowthMs() const { return lastGrowthMs_; }
  uint64_t total() const { return total_; }

 private:
  struct Sample {
    int64_t ms;
    uint64_t total;
  };
  // Oldest first from head_; one more than the window needs, so a base at or before its start is kept.
  std::array<Sample, kWindowMs / kStepMs + 2> samples_{};
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t total_ = 0;
  int64_t lastGrowthMs_ = -1;
};
