/*
 * Turns each new StreamStatus snapshot into operator events by comparing it with memos kept from
 * the previous one. update keys each group by stream id, caller address and start time, and runs
 * five per-group steps that fill one fresh memo. It then reports groups that vanished while
 * present and replaces all stored memos at once, so whatever the snapshot lacks is forgotten.
 * present() reads those memos to show reconnecting links as down.
 */
#include "app/statuswatch.h"

#include <cstdio>

#include "core/linkrank.h"
#include "core/reaching.h"

namespace {

std::string groupKey(const InputStatus& in) {
  // NUL separates the parts so that update can cut the stream id back out of the key of a group
  // that has gone.
  const std::string sep(1, '\0');
  return in.streamId + sep + in.callerAddress + sep + std::to_string(in.sinceMs);
}

// Stream ids come from the caller: control characters would forge log lines.
std::string streamName(const std::string& id) {
  if (id.empty()) return "without stream id";
  std::string shown = id;
  // Control bytes and DEL become '?': an id of cam, newline, 1 is shown as "cam?1", quoted, while
  // bytes from 0x80 up are kept.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return "\"" + shown + "\"";
}

std::string streamName(const InputStatus& in) { return streamName(in.streamId); }

std::string mbps(double kbps) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", kbps / 1000);
  return text;
}

StatusEvent linkEvent(int64_t nowMs, const LinkStatus& link) {
  std::string text = "Link " + link.iface + " " + link.state;
  // The address is added only for a link that is up, and the reason only for one that is not; the
  // kind is link_ plus the state.
  if (link.state == "up" && !link.address.empty()) text += " (" + link.address + ")";
  if (link.state != "up" && !link.reason.empty()) text += ": " + link.reason;
  return {nowMs, "link_" + link.state, text};
}

}  // namespace

void StatusWatch::streamEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                               Events& events) {
  memo.present = group.input.present;
  // A group seen for the first time counts as not present before, so it starts with
  // stream_started; stream_stopped needs a known group that was present.
  if (memo.present && !(before && before->present)) {
    std::string text = "Stream " + streamName(group.input) + " started";
    if (!group.input.callerAddress.empty()) text += " from " + group.input.callerAddress;
    events.push_back({nowMs, "stream_started", text});
  } else if (!memo.present && before && before->present) {
    events.push_back({nowMs, "stream_stopped", "Stream " + streamName(group.input) + " stopped"});
  }
}

void StatusWatch::linkEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                             Events& events) {
  for (const auto& link : group.links) {
    // An interface may appear in several entries: the first handles it with the entry bestLinkOf
    // picks, and the rest are skipped.
    if (memo.links.count(link.iface)) continue;
    const LinkStatus& best = *bestLinkOf(group.links, link.iface);
    Told told;
    if (before) {
      auto it = before->links.find(link.iface);
      if (it != before->links.end()) told = it->second;
    }
    if (best.state == "connecting") {
      // Connecting is news only after the link was in use: it broke in between, however briefly.
      if (told.state == "up" || told.state == "suspect") {
        // Recording down here keeps later connecting polls silent, and a later up differs from
        // down, so it is told as link_up. A link last told down, or never told, stays as it is
        // while connecting.
        told = {"down", best.reason, nowMs};
        events.push_back({nowMs, "link_down",
                          "Link " + link.iface + " down: " + (told.reason.empty() ? "reconnecting" : told.reason)});
      }
    } else if (best.state != told.state) {
      // A link that fails again while it keeps retrying is not news again.
      events.push_back(linkEvent(nowMs, best));
      told = {best.state, best.reason, best.sinceMs ? best.sinceMs : nowMs};
    }
    memo.links[link.iface] = told;
  }
  if (before) {
    for (const auto& [iface, told] : before->links)
      if (!memo.links.count(iface) && (told.state == "up" || told.state == "suspect"))
        events.push_back({nowMs, "link_down", "Link " + iface + " down: closed"});
  }
}

// Nobody at the far end is news once the links had their moment, and so is its return.
void StatusWatch::reachingEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                                 Events& events) {
  const bool reaching = reachingEndpoint(group);
  if (memo.present && !reaching) {
    // The outage start carries over while it lasts: if it was first unreached at 10000 ms, the
    // event comes once, at the first update with nowMs of 13000 or more. A group that is not
    // present keeps zeros, which restarts the clock.
    memo.unreachedSinceMs = before && before->unreachedSinceMs ? before->unreachedSinceMs : nowMs;
    memo.toldUnreached = before && before->toldUnreached;
    if (!memo.toldUnreached && nowMs - memo.unreachedSinceMs >= kUnreachedMs) {
      memo.toldUnreached = true;
      events.push_back(
          {nowMs, "not_reaching",
           "Stream " + streamName(group.input) + " is not reaching the studio: " + notReachingReason(group)});
    }
  } else if (reaching && before && before->toldUnreached) {
    // Fires only after not_reaching was told; the memo stays cleared, so a later outage is told
    // again.
    events.push_back({nowMs, "reaching", "Stream " + streamName(group.input) + " reaches the studio again"});
  }
}

void StatusWatch::overloadEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                                 Events& events) {
  memo.overloadSeconds = group.overloadSeconds;
  // overloaded means overloadSeconds grew since the last snapshot, and only a rise after a flat
  // tick is news: 3, 4, 5 gives one event, and 5, 5, 6 another. memo.overloaded is true only when
  // before is set.
  memo.overloaded = before && group.overloadSeconds > before->overloadSeconds;
  bool connected = false;
  for (const auto& link : group.links) connected = connected || link.state == "up" || link.state == "suspect";
  if (memo.overloaded && !before->overloaded)
    events.push_back({nowMs, "overload",
                      "Overload on stream " + streamName(group.input) + ": " +
                          (connected ? "the links cannot carry it, " : "no uplink is connected to the endpoint, ") +
                          std::to_string(group.droppedChunks) + " chunks dropped so far"});
}

// Someone may lower the encoder's rate: tell them once it has needed more for a while.
void StatusWatch::capacityEvents(const GroupStatus& group, const GroupMemo* before, GroupMemo& memo, int64_t nowMs,
                                 Events& events) {
  // With a capacity of 4000 kbps: 4200 is over and starts or continues the clock, and a group seen
  // for the first time only starts it. 3800 lies within 90%, keeps whether it was told and leaves
  // the clock at 0. 3500 clears it.
  bool over = memo.present && group.capacityKbps > 0 && group.input.kbps > group.capacityKbps;
  if (before && over) {
    memo.overCapacitySinceMs = before->overCapacitySinceMs ? before->overCapacitySinceMs : nowMs;
    memo.toldOverCapacity = before->toldOverCapacity;
    if (!memo.toldOverCapacity && nowMs - memo.overCapacitySinceMs >= kOverCapacityMs) {
      memo.toldOverCapacity = true;
      events.push_back({nowMs, "capacity",
                        "Uplinks carry about " + mbps(group.capacityKbps) + " Mbit/s; the stream needs " +
                            mbps(group.input.kbps) + ": lower the encoder's bitrate"});
    }
  } else if (over) {
    memo.overCapacitySinceMs = nowMs;
  } else if (before && group.input.kbps > 0.9 * group.capacityKbps) {
    // Close to the limit: neither news again nor cleared.
    memo.toldOverCapacity = before->toldOverCapacity;
  }
}

std::vector<StatusEvent> StatusWatch::update(const StreamStatus& now, int64_t nowMs) {
  std::vector<StatusEvent> events;
  std::map<std::string, GroupMemo> next;
  for (const auto& group : now.groups) {
    const std::string key = groupKey(group.input);
    auto old = groups_.find(key);
    const GroupMemo* before = old == groups_.end() ? nullptr : &old->second;
    GroupMemo memo;
    streamEvents(group, before, memo, nowMs, events);
    linkEvents(group, before, memo, nowMs, events);
    // Order matters here, because reachingEvents and capacityEvents read memo.present, which
    // streamEvents sets.
    reachingEvents(group, before, memo, nowMs, events);
    overloadEvents(group, before, memo, nowMs, events);
    capacityEvents(group, before, memo, nowMs, events);
    next[key] = std::move(memo);
  }
  // A stream whose group is gone has ended.
  for (const auto& [key, memo] : groups_) {
    // Groups already reported stopped by streamEvents are not present and are skipped, so each
    // stop is told once.
    if (next.count(key) || !memo.present) continue;
    events.push_back({nowMs, "stream_stopped", "Stream " + streamName(key.substr(0, key.find('\0'))) + " stopped"});
  }
  groups_ = std::move(next);
  return events;
}

void StatusWatch::present(StreamStatus& status) const {
  for (auto& group : status.groups) {
    auto memo = groups_.find(groupKey(group.input));
    if (memo == groups_.end()) continue;
    for (auto& link : group.links) {
      // Only connecting links with something told are rewritten. Told {down, "timeout", 5000}
      // gives state down, reason "reconnecting after: timeout" and sinceMs 5000; any other told
      // state gives plain "reconnecting" and keeps the link's sinceMs.
      if (link.state != "connecting") continue;
      auto told = memo->second.links.find(link.iface);
      if (told == memo->second.links.end() || told->second.state.empty()) continue;
      const Told& t = told->second;
      link.state = "down";
      link.reason = t.state == "down" && !t.reason.empty() ? "reconnecting after: " + t.reason : "reconnecting";
      if (t.state == "down") link.sinceMs = t.sinceMs;
    }
  }
}
