// An output's feed with outputs the test controls: one that stalls, one whose receiver is away.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "endpoint/outputfeed.h"
#include "support/testutil.h"

namespace {

constexpr int32_t kPayload = 16;

std::string payload(uint32_t number) {
  return std::string(kPayload, static_cast<char>('a' + number % 26)) + "#" + std::to_string(number) + ";";
}

std::string stream(uint32_t first, uint32_t last) {
  std::string s;
  for (uint32_t n = first; n <= last; ++n) s += payload(n);
  return s;
}

// Keeps what it is given; its writes block while the test holds it, and it says it is away when told.
class TestOutput : public StreamOutput {
 public:
  TestOutput() : StreamOutput("test") {}
  bool write(const uint8_t* data, int32_t length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !held_; });
    got_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return true;
  }
  std::string state() const override { return "open"; }
  bool ready() const override { return !away_; }
  void hold(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  std::string got() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  std::atomic<bool> away_{false};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;  // guarded by mutex_
  std::string got_;    // guarded by mutex_
};

struct Fed {
  TestOutput* output;
  std::unique_ptr<OutputFeed> feed;
};

Fed makeFeed(size_t slots) {
  auto output = std::make_unique<TestOutput>();
  TestOutput* raw = output.get();
  return {raw, std::make_unique<OutputFeed>(std::move(output), slots, 64, [] { return int64_t{0}; })};
}

bool writeTo(OutputFeed& feed, uint32_t number) {
  const std::string p = payload(number);
  return feed.write(reinterpret_cast<const uint8_t*>(p.data()), static_cast<int32_t>(p.size()));
}

// One output that stops taking data (a receiver that stopped reading) costs only its own stream:
// the writer never waits for it, the other output gets every payload in order, and the stalled one
// keeps what its ring held and drops the rest, counted.
TEST(OutputFeed, AStalledOutputHoldsUpNeitherTheWriterNorAnotherOutput) {
  constexpr size_t kSlots = 64;
  constexpr uint32_t kPayloads = 2000;
  Fed stalled = makeFeed(kSlots), healthy = makeFeed(kPayloads);
  stalled.output->hold(true);
  // The writer, as a group's thread: it must get through without waiting for the stalled output.
  std::atomic<uint32_t> refused{0}, refusedHealthy{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t n = 1; n <= kPayloads; ++n) {
      if (!writeTo(*stalled.feed, n)) ++refused;
      if (!writeTo(*healthy.feed, n)) ++refusedHealthy;
      if (n % 16 == 0) {
        stalled.feed->flush();
        healthy.feed->flush();
      }
    }
    healthy.feed->flush();
    done = true;
  });
  const bool through = waitFor([&] { return done.load(); });
  if (!through) stalled.output->hold(false);  // lets the writer end
  writer.join();
  ASSERT_TRUE(through) << "the writer waited for the stalled output";
  EXPECT_EQ(refusedHealthy.load(), 0u);
  EXPECT_TRUE(waitFor([&] { return healthy.output->got().size() == stream(1, kPayloads).size(); }));
  EXPECT_TRUE(healthy.output->got() == stream(1, kPayloads));
  EXPECT_EQ(healthy.feed->dropped(), 0u);
  // The stalled one holds the first payloads (one in its write, the rest in the ring).
  EXPECT_EQ(refused.load(), kPayloads - kSlots);
  EXPECT_EQ(stalled.feed->dropped(), kPayloads - kSlots);
  stalled.output->hold(false);
  stalled.feed->stop();
  EXPECT_TRUE(stalled.output->got() == stream(1, kSlots));
}

// While the receiver is away nothing is queued for it (it would get stale data on its return); what
// comes meanwhile is counted, in payloads and bytes. Stopping hands on what is queued.
TEST(OutputFeed, NothingQueuesWhileTheReceiverIsAwayAndStopHandsOnTheRest) {
  Fed fed = makeFeed(16);
  fed.output->away_ = true;
  for (uint32_t n = 1; n <= 10; ++n) EXPECT_FALSE(writeTo(*fed.feed, n));
  EXPECT_EQ(fed.feed->dropped(), 10u);
  EXPECT_EQ(fed.output->droppedBytes(), stream(1, 10).size());
  fed.output->away_ = false;
  for (uint32_t n = 11; n <= 20; ++n) EXPECT_TRUE(writeTo(*fed.feed, n));
  fed.feed->stop();  // no flush: stop hands on what is queued
  EXPECT_TRUE(fed.output->got() == stream(11, 20));
  EXPECT_EQ(fed.feed->writtenBytes(), stream(11, 20).size());
  EXPECT_FALSE(writeTo(*fed.feed, 21));
}

}  // namespace
