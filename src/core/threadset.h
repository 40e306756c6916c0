#pragma once
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "core/guardedthread.h"
#include "core/log.h"
#include "core/threadannotations.h"

// The threads of one owner. A thread that has ended is joined by the next reap(), so a
// long-running server holds only the threads that still run; joinAll() ends the set.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { joinAll(); }

  // Starts `body` on a named, guarded thread; false when no thread could be made.
  template <class F>
  bool start(const char* name, F body) {
    dv::MutexLock lock(mutex_);
    uint64_t id = nextId_++;
    try {
      threads_.emplace(id, std::thread([this, id, name, body = std::move(body)]() mutable {
                         runGuarded(name, body);
                         dv::MutexLock endLock(mutex_);
                         ended_.push_back(id);
                       }));
    } catch (const std::exception& e) {
      LOG(std::string("-- ERROR: cannot start thread ") + name + ": " + e.what());
      return false;
    }
    return true;
  }

  // Joins the threads that have ended.
  void reap() {
    std::vector<std::thread> done;
    {
      dv::MutexLock lock(mutex_);
      for (uint64_t id : ended_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      ended_.clear();
    }
    for (auto& t : done) t.join();
  }

  // Joins every thread; the caller has told them to end.
  void joinAll() {
    while (true) {
      std::map<uint64_t, std::thread> all;
      {
        dv::MutexLock lock(mutex_);
        all.swap(threads_);
        ended_.clear();
      }
      if (all.empty()) return;
      for (auto& [id, t] : all) t.join();
    }
  }

  // Threads not yet joined, ended ones included.
  size_t size() const {
    dv::MutexLock lock(mutex_);
    return threads_.size();
  }

 private:
  // Taken last: owners start threads under their own locks, and nothing is locked under this one.
  mutable dv::Mutex mutex_;
  uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mutex_);
  std::vector<uint64_t> ended_ GUARDED_BY(mutex_);
};
