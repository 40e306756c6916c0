/*
 * Keeps two bounded lists, newest first, under one mutex: event texts stored as finished JSON
 * string literals, which json() joins into an array, and operator status events, which
 * statusEvents() hands out as a copy.
 */
#include "app/recentevents.h"

#include <vector>

#include "core/utils.h"

void RecentEvents::add(const std::string& timestamp, const std::string& text) {
  // Escaped so the state document stays valid JSON whatever the event says.
  std::string entry = "\"" + timestamp + " : " + jsonEscape(text) + "\"";
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_front(std::move(entry));
  if (entries_.size() > kKeep) entries_.pop_back();
}

std::string RecentEvents::json() const {
  std::vector<std::string> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock so that the join and its allocations run after the lock is released.
    copy.assign(entries_.begin(), entries_.end());
  }
  return "[" + joinTexts(copy, ",") + "]";
}

void RecentEvents::addStatus(const StatusEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusEvents_.push_front(event);
  if (statusEvents_.size() > kKeepStatus) statusEvents_.pop_back();
}

std::vector<StatusEvent> RecentEvents::statusEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {statusEvents_.begin(), statusEvents_.end()};
}
