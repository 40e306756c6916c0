#include "stream/reorderbuffer.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "stream/plbpacket.h"

ReorderBuffer::ReorderBuffer(int32_t inWaitMs, WriteFn write, SleepFn sleep, std::atomic<bool>& stopFlag)
    : inWaitMs_(inWaitMs), write_(std::move(write)), sleep_(std::move(sleep)), stop_(stopFlag) {}

void ReorderBuffer::onPacket(uint32_t, uint32_t number, const uint8_t* payload, int32_t size) {
  if (size != plb::kPayloadSize) LOG("-- ERROR: --BAD PLB SZ:" + std::to_string(size));
  bool warn = false;
  int32_t highest = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Checked under the lock so a number is never stored after delivery has passed it. The number
    // just delivered or skipped can never be delivered again: refuse it like older ones.
    uint32_t delivered = lastDelivered_;
    if (number <= delivered) {
      lock.unlock();
      LOG("-- old number --- :" + std::to_string(number) + " , less :" + std::to_string(delivered));
      return;
    }
    auto [it, inserted] = packets_.try_emplace(number);
    if (!inserted) return;  // a copy that came over another link
    // Always a full payload: delivery writes 1316 bytes whatever arrived.
    it->second.reset(new uint8_t[plb::kPayloadSize]());
    std::memcpy(it->second.get(), payload, static_cast<size_t>(std::clamp(size, 0, plb::kPayloadSize)));
    if (static_cast<int32_t>(number) > lastIncoming_) {
      lastIncoming_ = static_cast<int32_t>(number);
      highest = lastIncoming_;
      warn = highest > 2062805;
    }
  }
  if (warn) LOG("--- WARN --********************" + std::to_string(highest));
}

void ReorderBuffer::deliverStep(int32_t& waitBudgetMs) {
  int32_t incoming = lastIncoming_;
  if (incoming == 0) {
    sleep_(inWaitMs_);
    return;
  }
  uint32_t delivered = lastDelivered_;
  uint32_t next = delivered + 1;
  const uint8_t* payload = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = packets_.find(next);
    if (it != packets_.end()) payload = it->second.get();
  }
  if (payload) {
    // Written outside the lock; the entry stays until afterwards so a late copy is still refused.
    if (write_(payload, plb::kPayloadSize) == -1) {
      LOG("OUT ERROR: left is closed. Shutdown group.");
      stop_ = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.erase(next);
    waitBudgetMs = inWaitMs_;
    lastDelivered_ = next;
    return;
  }
  if (waitBudgetMs > 0) {
    sleep_(2);
    waitBudgetMs -= 2;
    return;
  }
  if (static_cast<uint32_t>(incoming) <= delivered) {
    sleep_(inWaitMs_);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packets_.count(next)) return;  // arrived meanwhile: delivered on the next pass
    lastDelivered_ = next;
  }
  LOG("-- SKIP NUMBER: " + std::to_string(delivered) + " last incoming: " + std::to_string(incoming));
}

size_t ReorderBuffer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = packets_.size();
  packets_.clear();
  return n;
}

size_t ReorderBuffer::stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}
