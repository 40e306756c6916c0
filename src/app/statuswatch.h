#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "web/iglobalstate.h"

// Turns successive snapshots into the events an operator cares about: a link changing state,
// a stream starting or stopping, reaching the far end or not, an overload beginning, a stream
// needing more than its links carry. Not thread-safe:
// its owner serialises calls.
class StatusWatch {
 public:
  std::vector<StatusEvent> update(const StreamStatus& now, int64_t nowMs);

  // A link that connects again after it was in use is down for the operator until it is up again:
  // its state reads "down", with why it went down and since when.
  void present(StreamStatus& status) const;

 private:
  struct Told {  // what the operator was last told about an interface's link
    std::string state;
    std::string reason;
    int64_t sinceMs = 0;
  };
  struct GroupMemo {
    bool present = false;
    std::map<std::string, Told> links;  // by interface
    uint64_t overloadSeconds = 0;
    bool overloaded = false;
    int64_t overCapacitySinceMs = 0;  // the stream has needed more than the links carry since (0: it has not)
    bool toldOverCapacity = false;
    int64_t unreachedSinceMs = 0;  // the stream has arrived and not reached the far end since (0: it has)
    bool toldUnreached = false;
  };
  // A stream that arrives and reaches nobody for this long is news: its links' first connect and
  // first acknowledgements take a moment.
  static constexpr int64_t kUnreachedMs = 3000;
  // A stream above what its links carry for this long is news.
  static constexpr int64_t kOverCapacityMs = 3000;
  std::map<std::string, GroupMemo> groups_;  // by caller, stream id and connect time

  // The steps of update for one group: what changed since `before` (null for a group not seen
  // before) is added to `events`, and what to remember to `memo`.
  using Events = std::vector<StatusEvent>;
  static void streamEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                           Events& events);
  static void linkEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                         Events& events);
  static void reachingEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                             Events& events);
  static void overloadEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                             Events& events);
  static void capacityEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                             Events& events);
};
