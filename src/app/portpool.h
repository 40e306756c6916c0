#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "stream/linkcontext.h"

// Local ports for outgoing links: given-back ports first (oldest first), then fresh ones
// counting up from the listener port + 10.
class PortPool final : public IPortPool {
 public:
  // `firstPort` is asked once, at the first fresh allocation.
  explicit PortPool(std::function<int32_t()> firstPort) : firstPort_(std::move(firstPort)) {}

  uint32_t acquire() override;
  void release(uint32_t port) override;

 private:
  std::function<int32_t()> firstPort_;
  std::mutex mutex_;
  std::deque<uint32_t> released_;  // guarded by mutex_
  uint64_t next_ = 0;              // guarded by mutex_; 0 = not yet set
  uint64_t first_ = 0;             // guarded by mutex_
};
