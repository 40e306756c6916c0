#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// What the tick calls, on the tick worker.
class ITickHandler {
 public:
  virtual void onTick(uint64_t counter) = 0;

 protected:
  ~ITickHandler() = default;
};

// Handshake between the tick timer and the tick worker.
struct TickSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool pending = false;  // guarded by mutex
  bool stop = false;     // guarded by mutex
  bool alive = true;     // guarded by mutex
};

// Raises ticks on a fixed grid (at t0, t0+period, ...) and calls the handler on a worker thread.
// Overdue ticks follow at once; ticks raised while the handler runs merge into one call.
// The destructor stops and joins both threads.
class Ticker {
 public:
  Ticker(ITickHandler& handler, std::chrono::milliseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  void timerLoop();
  void workerLoop();

  ITickHandler& handler_;
  const std::chrono::milliseconds period_;
  TickSignal signal_;
  std::atomic<bool> stopTimer_{false};
  std::mutex sleepMutex_;  // lets the timer's sleep be cut short by the destructor
  std::condition_variable sleepCv_;
  std::thread worker_;
  std::thread timer_;
};
