/*
 * Tests Ticker, which calls a handler's onTick with a rising counter on a fixed period.
 * RecordingHandler records each counter and call time under a mutex, and flags any call that
 * starts while another is still running. Each test scopes its Ticker in a block, so its destructor
 * stops it before results are checked or timed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/tick.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono;

class RecordingHandler : public ITickHandler {
 public:
  std::mutex mutex;
  std::vector<uint64_t> counters;            // guarded by mutex
  std::vector<steady_clock::time_point> at;  // guarded by mutex
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  milliseconds blockFirstCall{0};

  void onTick(uint64_t counter) override {
    // fetch_add returns the number of calls already inside. Any nonzero value means two calls
    // overlapped.
    if (running.fetch_add(1) != 0) overlapped = true;
    // Only the first call, counter 0, sleeps, which acts as one slow handler call.
    if (counter == 0) std::this_thread::sleep_for(blockFirstCall);
    {
      std::lock_guard<std::mutex> lock(mutex);
      counters.push_back(counter);
      at.push_back(steady_clock::now());
    }
    --running;
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return counters.size();
  }
};

TEST(Ticker, FirstTickAtOnceThenOnGrid) {
  RecordingHandler handler;
  auto t0 = steady_clock::now();
  {
    Ticker ticker(handler, milliseconds(20));
    ASSERT_TRUE(waitFor([&] { return handler.calls() >= 6; }));
  }
  std::lock_guard<std::mutex> lock(handler.mutex);
  EXPECT_EQ(handler.counters[0], 0u);
  // Counters must run 0, 1, 2 and so on with no gaps, even when ticks are merged.
  for (size_t i = 1; i < handler.counters.size(); ++i) EXPECT_EQ(handler.counters[i], i);
  // The grid does not drift: the fifth tick falls due 100 ms after the first.
  EXPECT_GE(handler.at[5] - t0, milliseconds(99));
}

TEST(Ticker, SlowHandlerCatchesUpWithoutOverlap) {
  RecordingHandler handler;
  handler.blockFirstCall = milliseconds(175);  // 3.5 periods
  {
    Ticker ticker(handler, milliseconds(50));
    ASSERT_TRUE(waitFor([&] { return handler.calls() >= 3; }));
    std::lock_guard<std::mutex> lock(handler.mutex);
    // The ticks that fell due during the slow call merged into one that follows at once.
    EXPECT_LT(handler.at[1] - handler.at[0], milliseconds(50));
  }
  // Checked after the destructor, so it covers every call made.
  EXPECT_FALSE(handler.overlapped);
}

TEST(Ticker, StopsPromptlyWithLongPeriod) {
  RecordingHandler handler;
  auto start = steady_clock::now();
  {
    // After the immediate first tick the next is an hour away, so the destructor must interrupt
    // that wait within 5 s.
    Ticker ticker(handler, seconds(3600));
    ASSERT_TRUE(waitFor([&] { return handler.calls() == 1; }));
  }
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

}  // namespace
