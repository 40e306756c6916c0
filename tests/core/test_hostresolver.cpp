#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/hostresolver.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

// A name service the test answers for: each lookup waits until the test lets it through.
struct HeldLookup {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;  // guarded by mutex
  int lookups = 0;    // guarded by mutex
  int started = 0;    // guarded by mutex
  std::string address = "10.9.8.7";

  HostResolver::Lookup function() {
    return [this](const std::string& host, std::string& found, std::string& error) {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait_for(lock, 20s, [&] { return open; });
      ++lookups;
      if (host == "missing.test") {
        error = "no such host";
        return false;
      }
      found = address;
      return true;
    };
  }
  void letThrough() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return lookups;
  }
};

TEST(HostResolver, AddressesAnswerAtOnceAndNamesOnTheirThread) {
  HeldLookup service;
  HostResolver resolver(service.function());
  HostResolver::Result r;
  ASSERT_TRUE(resolver.collect(resolver.request("192.0.2.10"), r));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.address, "192.0.2.10");
  ASSERT_TRUE(resolver.collect(resolver.request(""), r));
  EXPECT_FALSE(r.ok);

  uint64_t studio = resolver.request("studio.test");
  uint64_t missing = resolver.request("missing.test");
  EXPECT_FALSE(resolver.collect(studio, r));  // under way: the caller goes on
  service.letThrough();
  ASSERT_TRUE(waitFor([&] { return resolver.collect(studio, r); }));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.address, "10.9.8.7");
  ASSERT_TRUE(waitFor([&] { return resolver.collect(missing, r); }));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no such host");
  EXPECT_EQ(resolver.pendingTickets(), 0u);
}

// A name service that does not answer holds a caller no longer than it chose to wait; the lookup's
// late answer goes to nobody, and requests meanwhile for the same name share the one lookup.
TEST(HostResolver, AWaitIsBoundedAndLookupsAreShared) {
  HeldLookup service;
  HostResolver resolver(service.function());
  const auto before = std::chrono::steady_clock::now();
  HostResolver::Result r = resolver.resolve("studio.test", 100ms);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the name service gave no answer within 100 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // not the held lookup's 20 s

  uint64_t a = resolver.request("studio.test");  // joins the lookup under way
  uint64_t b = resolver.request("studio.test");
  uint64_t dropped = resolver.request("studio.test");
  resolver.forget(dropped);
  service.letThrough();
  ASSERT_TRUE(waitFor([&] { return resolver.pendingTickets() == 2 && resolver.collect(a, r); }));
  EXPECT_EQ(r.address, "10.9.8.7");
  ASSERT_TRUE(resolver.collect(b, r));
  EXPECT_EQ(service.count(), 1);
  EXPECT_EQ(resolver.pendingTickets(), 0u);

  // A later request is a fresh lookup: a name that moved is followed.
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    service.address = "10.9.8.8";
  }
  r = resolver.resolve("studio.test", 10s);
  EXPECT_EQ(r.address, "10.9.8.8");
  EXPECT_EQ(service.count(), 2);
}

TEST(HostResolver, TheSystemsLookupFindsLocalhost) {
  HostResolver resolver;
  HostResolver::Result r = resolver.resolve("localhost", 10s);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.address, "127.0.0.1");
}

}  // namespace
