#pragma once
#include <cstdint>
#include <deque>

#include "core/threadannotations.h"

// The rate of a running byte count over the last two seconds, for the figures people read. The
// counting thread notes its total as often as it likes; any thread reads the rate. A count that stops
// being noted (a stalled writer) reads as falling to 0 over the window.
namespace ep {

// (The agent's links have a single-threaded meter of their own in the stream code.)
class RateMeter {
 public:
  static constexpr int64_t kWindowMs = 2000;
  // Samples kept at least this far apart: a note per packet costs a lock, not a sample.
  static constexpr int64_t kSpacingMs = 200;

  void note(int64_t nowMs, uint64_t totalBytes);
  // kbit/s (1000 bits); 0 before two notes.
  double kbps(int64_t nowMs) const;

 private:
  struct Sample {
    int64_t ms;
    uint64_t bytes;
  };
  // Taken last: nothing is locked under it.
  mutable dv::Mutex mutex_;
  std::deque<Sample> samples_ GUARDED_BY(mutex_);  // oldest first, the first at or before the window
  Sample latest_ GUARDED_BY(mutex_){0, 0};
  bool any_ GUARDED_BY(mutex_) = false;
};

}  // namespace ep
