#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Looks destination host names up on a thread of its own ("resolve"), so a caller waits only as
// long as it chooses: the system's lookup may take many seconds when the name service is away.
// An IPv4 address is answered at once, without the thread. Each request is a fresh lookup (one
// under way for the same name is joined), so a reconnect follows a name that moved.
class HostResolver {
 public:
  struct Result {
    bool ok = false;
    std::string address;  // IPv4, when ok
    std::string error;    // why not, otherwise
  };
  // Blocking lookup of one name; false with the reason when it finds no IPv4 address.
  using Lookup = std::function<bool(const std::string& host, std::string& address, std::string& error)>;

  explicit HostResolver(Lookup lookup = {});  // empty: the system's lookup
  // Joins the thread, which may first finish a lookup under way.
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Starts a lookup of `host`; the ticket collects its result.
  uint64_t request(const std::string& host);
  // The result of `ticket`, once: false while the lookup is under way.
  bool collect(uint64_t ticket, Result& result);
  // Lets go of a ticket whose result is no longer wanted.
  void forget(uint64_t ticket);
  // request and collect, waiting at most `timeout`; a lookup that takes longer fails with a reason.
  Result resolve(const std::string& host, std::chrono::milliseconds timeout);

  // Tickets not yet collected or forgotten, for tests.
  size_t pendingTickets();

 private:
  void loop();

  Lookup lookup_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                                 // guarded by mutex_
  uint64_t nextTicket_ = 1;                               // guarded by mutex_
  std::deque<std::string> queue_;                         // guarded by mutex_: names not yet looked up
  std::map<std::string, std::vector<uint64_t>> waiting_;  // guarded by mutex_: queued or under way
  std::map<uint64_t, Result> done_;                       // guarded by mutex_
  std::thread thread_;                                    // started at the first name; joined by the destructor
};
