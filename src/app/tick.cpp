#include "app/tick.h"

#include <exception>

#include "core/log.h"
#include "platform/system.h"

Ticker::Ticker(ITickHandler& handler, std::chrono::milliseconds period) : handler_(handler), period_(period) {
  worker_ = std::thread([this] { workerLoop(); });
  timer_ = std::thread([this] { timerLoop(); });
}

Ticker::~Ticker() {
  {
    std::lock_guard<std::mutex> lock(sleepMutex_);
    stopTimer_ = true;
  }
  sleepCv_.notify_all();
  timer_.join();
  {
    std::lock_guard<std::mutex> lock(signal_.mutex);
    signal_.stop = true;
  }
  signal_.cv.notify_all();  // the worker only wakes for a pending tick otherwise
  worker_.join();
}

void Ticker::timerLoop() {
  nameThisThread("tick-timer");
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  int64_t next = 0;  // ms after t0 at which the next tick falls due
  auto remaining = [&] {
    return next - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  };
  while (!stopTimer_) {
    int64_t left = remaining();
    if (left <= 0) {
      {
        std::lock_guard<std::mutex> lock(signal_.mutex);
        signal_.pending = true;
      }
      signal_.cv.notify_one();
      next += period_.count();
      left = remaining();
    }
    if (left > 0) {
      // Wake a millisecond early, then look again without sleeping.
      std::unique_lock<std::mutex> lock(sleepMutex_);
      sleepCv_.wait_for(lock, std::chrono::milliseconds(left - 1), [this] { return stopTimer_.load(); });
    }
  }
}

void Ticker::workerLoop() {
  nameThisThread("tick");
  std::unique_lock<std::mutex> lock(signal_.mutex);
  uint64_t counter = 0;
  while (true) {
    signal_.cv.wait(lock, [this] { return signal_.pending || signal_.stop; });
    if (signal_.stop) break;
    // The handler runs with the mutex held, so calls never overlap and due ticks merge.
    try {
      handler_.onTick(counter);
    } catch (const std::exception& e) {
      LOG(std::string("-- ERROR: tick: ") + e.what());
    } catch (...) {
      LOG_ERROR("-- ERROR: tick: unknown exception");
    }
    ++counter;
    signal_.pending = false;
  }
  signal_.alive = false;
}
