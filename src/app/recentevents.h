#pragma once
#include <deque>
#include <mutex>
#include <string>

// The newest few events, each stored as a ready JSON string.
class RecentEvents {
 public:
  static constexpr size_t kKeep = 5;

  // `timestamp` is the log-line time stamp of the moment the event was posted.
  void add(const std::string& timestamp, const std::string& text);
  std::string json() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> entries_;  // guarded by mutex_; newest first
};
