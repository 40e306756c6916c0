/*
 * Looks host names up on one worker thread, started lazily and identified to callers by tickets.
 * request answers IPv4 literals and empty names at once in done_; otherwise it queues the name
 * once and adds the ticket to that name's list in waiting_. loop takes names off the queue, runs
 * the lookup outside the lock, and posts the result to every ticket listed for that name. collect
 * and resolve take results out of done_, and forget drops a ticket. mutex_ guards all state, and
 * changed_ wakes both the loop and waiting callers.
 */
#include "core/hostresolver.h"

#include <algorithm>

#include "core/guardedthread.h"
#include "platform/net.h"

// An empty lookup falls back to net::resolveIPv4.
HostResolver::HostResolver(Lookup lookup) : lookup_(lookup ? std::move(lookup) : Lookup(net::resolveIPv4)) {}

HostResolver::~HostResolver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so the loop's wait predicate sees it; loop then returns even with names
    // still queued.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t HostResolver::request(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Taken before the checks, so every call gets a distinct ticket even when it is answered at
  // once.
  const uint64_t ticket = nextTicket_++;
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    done_[ticket] = Result{true, host, ""};
    return ticket;
  }
  if (host.empty()) {
    done_[ticket] = Result{false, "", "no host"};
    return ticket;
  }
  auto it = waiting_.find(host);
  if (it == waiting_.end()) {
    waiting_[host].push_back(ticket);
    queue_.push_back(host);
  } else {
    it->second.push_back(ticket);
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { runGuarded("resolve", [this] { loop(); }); });
    } catch (const std::exception& e) {
      // Undoes this call's own queueing: with no thread, earlier names were undone the same way,
      // so pop_back removes just this host.
      waiting_.erase(host);
      queue_.pop_back();
      done_[ticket] = Result{false, "", std::string("no thread to look it up: ") + e.what()};
      return ticket;
    }
  }
  changed_.notify_all();
  return ticket;
}

bool HostResolver::collect(uint64_t ticket, Result& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = done_.find(ticket);
  if (it == done_.end()) return false;
  result = std::move(it->second);
  done_.erase(it);
  return true;
}

void HostResolver::forget(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_.erase(ticket);
  for (auto& [host, tickets] : waiting_)
    tickets.erase(std::remove(tickets.begin(), tickets.end(), ticket), tickets.end());
}

HostResolver::Result HostResolver::resolve(const std::string& host, std::chrono::milliseconds timeout) {
  const uint64_t ticket = request(host);
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate guards against spurious wake-ups and against wakes meant for other tickets.
  if (changed_.wait_for(lock, timeout, [&] { return done_.count(ticket) > 0; })) {
    Result result = std::move(done_[ticket]);
    done_.erase(ticket);
    return result;
  }
  // forget takes mutex_ itself. It removes the ticket from waiting_, so a late answer is stored
  // for no one.
  lock.unlock();
  forget(ticket);
  return Result{false, "", "the name service gave no answer within " + std::to_string(timeout.count()) + " ms"};
}

size_t HostResolver::pendingTickets() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = done_.size();
  for (const auto& [host, tickets] : waiting_) count += tickets.size();
  return count;
}

void HostResolver::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const std::string host = queue_.front();
    queue_.pop_front();
    // The lookup runs without the lock, so request, collect and forget are not blocked while it
    // lasts.
    lock.unlock();
    Result result;
    try {
      result.ok = lookup_(host, result.address, result.error);
    } catch (const std::exception& e) {
      // An exception becomes a failed result so the waiting tickets still get an answer.
      result = Result{false, "", e.what()};
    }
    lock.lock();
    // Tickets that joined while the lookup ran get its answer too.
    for (uint64_t ticket : waiting_[host]) done_[ticket] = result;
    waiting_.erase(host);
    changed_.notify_all();
  }
}
