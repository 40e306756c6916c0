#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// Puts the packets of a bonded stream back in number order. Links hand packets in from their
// threads (onPacket); the delivery loop repeats deliverStep, which writes payloads strictly in
// order, waits a bounded time for a missing number and then skips the whole run of missing numbers.
//
// Numbers are 32-bit and wrap: they are compared by serial-number arithmetic relative to the last
// delivered one, so a stream may run past 2^31 and 2^32. Only numbers within a window around the
// last delivered one are plausible; others are dropped and counted, never waited for.
//
// A sender numbers a stream from 1. One that starts its stream again (a restarted endpoint, or one
// that let the group go while its links were away) numbers from 1 again: a run of such small numbers
// after a quiet spell, with nothing newer among them, is taken as the new stream's start, not dropped
// as late. Copies over a backup link come while the stream goes on, so they never start it again.
class ReorderBuffer {
 public:
  // Writes one payload; -1 means the receiver is gone.
  using WriteFn = std::function<int32_t(const uint8_t* data, int32_t length)>;
  using SleepFn = std::function<void(int32_t ms)>;
  // Monotonic milliseconds.
  using NowFn = std::function<int64_t()>;

  struct Settings {
    int32_t waitMs = 120;        // how long a gap is waited for, from when it was first seen
    int32_t idleSleepMs = 120;   // sleep of a pass that finds nothing stored
    uint32_t window = 1u << 20;  // plausible distance from the last delivered number, both ways
    size_t maxStored = 16384;    // packets held at most; arrivals beyond are dropped and counted
  };

  enum class Accepted { Stored, Duplicate, Late, Implausible, Overflow };

  struct Counters {
    uint64_t delivered = 0;
    uint64_t skipped = 0;      // numbers given up on
    uint64_t duplicates = 0;   // copies of a number still stored
    uint64_t late = 0;         // numbers already delivered or skipped
    uint64_t implausible = 0;  // outside the window
    uint64_t overflow = 0;     // dropped because the store was full
  };

  ReorderBuffer(Settings settings, WriteFn write, SleepFn sleep, NowFn now, std::atomic<bool>& stopFlag);

  Accepted onPacket(uint32_t number, const uint8_t* payload, int32_t size);
  // One pass of delivery: writes the next number, waits a little for it, or skips a run.
  void deliverStep();
  // Everything that is due without waiting: writes in order and skips runs whose wait is over.
  // Returns the milliseconds left of the open gap's wait, or -1 when nothing is stored. Never sleeps.
  int32_t deliverDue();

  // Drops every stored packet; returns how many there were.
  size_t clear();
  size_t stored() const;
  uint32_t lastDelivered() const;
  // The highest number accepted; 0 before the first.
  uint32_t lastIncoming() const;
  Counters counters() const;
  const Settings& settings() const { return settings_; }

  // The real clock, for callers outside tests.
  static int64_t steadyNowMs();
  // a - b as a signed distance, for numbers that wrap at 2^32.
  static int64_t distance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

 private:
  enum class Step { Wrote, Skipped, Waiting, Empty };
  // One decision, and the write or log line it calls for; `waitMs` is set when Waiting.
  Step step(int32_t& waitMs);

  struct Entry {
    std::unique_ptr<uint8_t[]> payload;
    int64_t arrivedMs;
  };
  // Small numbers (up to kFreshStartNumbers) that came at least kFreshStartBehind numbers after the
  // stream was past them, kFreshStartQuietMs after the last packet stored and with nothing newer
  // since: the sender starts a new stream once kFreshStartEvidence of them came within
  // kFreshStartSpanMs. A stream shorter than kFreshStartBehind is followed again once the new one's
  // numbers pass it. For kFreshStartGuardMs after, a number more than kFreshStartLead ahead of the
  // newest is a straggler of the old stream.
  static constexpr uint32_t kFreshStartNumbers = 64;
  static constexpr uint32_t kFreshStartBehind = 1024;
  static constexpr size_t kFreshStartEvidence = 8;
  static constexpr int64_t kFreshStartQuietMs = 400;
  static constexpr int64_t kFreshStartSpanMs = 1000;
  static constexpr int64_t kFreshStartGuardMs = 5000;
  static constexpr int64_t kFreshStartLead = 4096;
  // Keeps a small number behind the stream as evidence; true once the new stream has started with it.
  bool freshStartWith(uint32_t number, std::unique_ptr<uint8_t[]> payload, int64_t now);

  const Settings settings_;
  WriteFn write_;
  SleepFn sleep_;
  NowFn now_;
  std::atomic<bool>& stop_;

  mutable std::mutex mutex_;
  // Keyed by the number extended to 64 bits, so the map's order is the stream's order across wrap-around.
  std::map<uint64_t, Entry> packets_;          // guarded by mutex_
  uint64_t deliveredExt_ = 0;                  // guarded by mutex_: lastDelivered_ extended to 64 bits
  uint32_t lastDelivered_ = 0;                 // guarded by mutex_
  uint32_t lastIncoming_ = 0;                  // guarded by mutex_
  bool anyAccepted_ = false;                   // guarded by mutex_
  bool anyDelivered_ = false;                  // guarded by mutex_
  int64_t gapSeenMs_ = -1;                     // guarded by mutex_: when the gap at lastDelivered_ + 1 was first seen
  std::map<uint32_t, Entry> freshStart_;       // guarded by mutex_: see freshStartWith
  int64_t lastStoredMs_ = INT64_MIN / 2;       // guarded by mutex_
  int64_t freshGuardUntilMs_ = INT64_MIN / 2;  // guarded by mutex_
  Counters counters_;                          // guarded by mutex_
};
