#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/iglobalstate.h"

// Turns successive snapshots into the events an operator cares about: a link changing state,
// a stream starting or stopping, an overload beginning. One caller (the tick) at a time.
class StatusWatch {
 public:
  std::vector<StatusEvent> update(const StreamStatus& now, int64_t nowMs);

 private:
  struct GroupMemo {
    bool present = false;
    std::map<std::string, std::string> linkStates;  // interface -> the state last announced for it
    uint64_t overloadSeconds = 0;
    bool overloaded = false;
  };
  std::map<std::string, GroupMemo> groups_;  // by caller, stream id and connect time
};
