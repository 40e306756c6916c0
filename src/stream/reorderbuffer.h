#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

// Puts the packets of a playback stream back in number order. Links hand packets in from
// their threads (onPacket); the group loop repeats deliverStep, which writes payloads to the
// client strictly in order, waits a bounded budget for a missing number and then skips it.
class ReorderBuffer {
 public:
  // Writes one payload to the client; -1 means the client is gone.
  using WriteFn = std::function<int32_t(const uint8_t* data, int32_t length)>;
  using SleepFn = std::function<void(int32_t ms)>;

  ReorderBuffer(int32_t inWaitMs, WriteFn write, SleepFn sleep, std::atomic<bool>& stopFlag);

  void onPacket(uint32_t linkIndex, uint32_t number, const uint8_t* payload, int32_t size);
  // One pass of delivery; `waitBudgetMs` belongs to the caller's loop.
  void deliverStep(int32_t& waitBudgetMs);

  // Drops every stored packet; returns how many there were.
  size_t clear();
  size_t stored() const;
  uint32_t lastDelivered() const { return lastDelivered_; }
  int32_t lastIncoming() const { return lastIncoming_; }
  int32_t inWaitMs() const { return inWaitMs_; }

 private:
  const int32_t inWaitMs_;
  WriteFn write_;
  SleepFn sleep_;
  std::atomic<bool>& stop_;

  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> packets_;  // guarded by mutex_
  // Written under mutex_, read without it by the other side.
  std::atomic<uint32_t> lastDelivered_{0};
  std::atomic<int32_t> lastIncoming_{0};
};
