#include "app/portpool.h"

uint32_t PortPool::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!released_.empty()) {
    uint32_t port = released_.front();
    released_.pop_front();
    return port;
  }
  if (next_ == 0) {
    first_ = static_cast<uint64_t>(firstPort_() + 10) & 0xFFFF;
    next_ = first_;
  }
  if (next_ > 0xFFFF) next_ = first_;  // never a port above 65535: wrap to the start of the pool
  return static_cast<uint32_t>(next_++);
}

void PortPool::release(uint32_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  released_.push_back(port);
}
