#include "endpoint/outputfeed.h"

#include <chrono>
#include <cstring>

#include "core/guardedthread.h"

OutputFeed::OutputFeed(std::unique_ptr<StreamOutput> output, size_t slots, int32_t slotBytes, NowFn now)
    : output_(std::move(output)),
      slots_(slots),
      slotBytes_(slotBytes),
      now_(std::move(now)),
      ring_(new uint8_t[slots * static_cast<size_t>(slotBytes)]),
      lengths_(new int32_t[slots]) {
  rate_.note(now_(), 0);
  thread_ = std::thread([this] { runGuarded("ep-out-feed", [this] { run(); }); });
}

OutputFeed::~OutputFeed() { stop(); }

bool OutputFeed::write(const uint8_t* data, int32_t length) {
  // A receiver that is away takes nothing into the ring: it would get stale data when it comes back.
  if (length <= 0 || length > slotBytes_ || !output_->ready()) return output_->drop(length);
  {
    dv::MutexLock lock(mutex_);
    if (count_ < slots_ && !stop_) {
      const size_t at = (head_ + count_) % slots_;
      std::memcpy(ring_.get() + at * static_cast<size_t>(slotBytes_), data, static_cast<size_t>(length));
      lengths_[at] = length;
      ++count_;
      return true;
    }
  }
  return output_->drop(length);
}

void OutputFeed::flush() { wake_.notify_one(); }

void OutputFeed::stop() {
  {
    dv::MutexLock lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  output_->stop();
}

void OutputFeed::run() {
  dv::MutexLock lock(mutex_);
  while (true) {
    // Woken by a flush; the time-out hands on what came without one and keeps the rate current.
    lock.waitFor(wake_, std::chrono::milliseconds(100), [this]() REQUIRES(mutex_) { return stop_ || count_ > 0; });
    const bool last = stop_;
    const size_t head = head_, count = count_;
    lock.unlock();
    // The slots handed on here are not reused before count_ is lowered below.
    uint64_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = (head + i) % slots_;
      if (output_->write(ring_.get() + at * static_cast<size_t>(slotBytes_), lengths_[at]))
        bytes += static_cast<uint64_t>(lengths_[at]);
    }
    if (count > 0) output_->flush();
    written_ += bytes;
    rate_.note(now_(), written_);
    lock.lock();
    head_ = (head_ + count) % slots_;
    count_ -= count;
    if (last && count_ == 0) break;
  }
}
