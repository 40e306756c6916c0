#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/threadannotations.h"
#include "endpoint/output.h"
#include "endpoint/ratemeter.h"

// Feeds one output from a ring of slots on a thread of its own ("ep-out-feed"), so that an output
// that stalls (a production receiver that stopped reading, a pipe nobody drains, a slow disk) holds
// up neither the groups that write to it nor the other outputs: what does not fit is dropped and
// counted, as is what comes while the output's receiver is away. Groups write from their threads.
class OutputFeed {
 public:
  using NowFn = std::function<int64_t()>;  // monotonic ms, for the rate
  // `slots` payloads of up to `slotBytes` each wait at most.
  OutputFeed(std::unique_ptr<StreamOutput> output, size_t slots, int32_t slotBytes, NowFn now);
  ~OutputFeed();
  OutputFeed(const OutputFeed&) = delete;
  OutputFeed& operator=(const OutputFeed&) = delete;

  // Queues one payload; false when it was dropped (the receiver is away, or the ring is full). Never blocks
  // on the output.
  bool write(const uint8_t* data, int32_t length);
  // Wakes the feed's thread for what was queued: called whenever delivery pauses.
  void flush();
  // Hands on what is still queued, then ends the thread and the output. Idempotent.
  void stop();

  const std::string& target() const { return output_->target(); }
  std::string state() const { return output_->state(); }
  // Payloads lost to this output: dropped here and by the output itself.
  uint64_t dropped() const { return output_->dropped(); }
  uint64_t writtenBytes() const { return written_; }
  double kbps() const { return rate_.kbps(now_()); }

 private:
  void run();

  const std::unique_ptr<StreamOutput> output_;
  const size_t slots_;
  const int32_t slotBytes_;
  const NowFn now_;
  std::unique_ptr<uint8_t[]> ring_;
  std::unique_ptr<int32_t[]> lengths_;

  // Taken last: nothing is locked under it.
  dv::Mutex mutex_;
  std::condition_variable wake_;
  size_t head_ GUARDED_BY(mutex_) = 0;   // the oldest queued slot
  size_t count_ GUARDED_BY(mutex_) = 0;  // slots queued, the ones being handed on included
  bool stop_ GUARDED_BY(mutex_) = false;

  std::atomic<uint64_t> written_{0};
  ep::RateMeter rate_;
  std::thread thread_;  // started last, joined by stop()
};
