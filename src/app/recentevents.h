#pragma once
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "web/iglobalstate.h"

// The newest few events, each stored as a ready JSON string.
class RecentEvents {
 public:
  static constexpr size_t kKeep = 5;

  // `timestamp` is the log-line time stamp of the moment the event was posted.
  void add(const std::string& timestamp, const std::string& text);
  std::string json() const;

  // The operator's events, kept apart from the texts above (which the v2 document shows as they are).
  static constexpr size_t kKeepStatus = 50;
  void addStatus(const StatusEvent& event);
  std::vector<StatusEvent> statusEvents() const;  // newest first

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> entries_;       // guarded by mutex_; newest first
  std::deque<StatusEvent> statusEvents_;  // guarded by mutex_; newest first
};
