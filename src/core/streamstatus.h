#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A snapshot of what the agent carries, for the state document and the metrics. Times are
// milliseconds since the Unix epoch (0: never); rates are per second over the last few seconds.

// One link of a sending group.
struct LinkStatus {
  std::string iface;    // interface name
  std::string address;  // interface IPv4 address
  int level = 0;        // backup level the link serves
  // "connecting", "up", "suspect" (nothing acknowledged lately, takes no new chunks) or "down"
  std::string state = "connecting";
  std::string reason;  // why it is suspect or down; empty otherwise
  // Why its last connect attempt failed: destination, attempt and likely cause; empty once connected.
  std::string error;
  int64_t sinceMs = 0;  // when it entered its state
  // The figures below are current: a link that is not connected (connecting or down) has none.
  double outKbps = 0;        // what the link sent, retransmissions included
  double deliveredKbps = 0;  // what the far end acknowledged of it
  double rttMs = 0;
  double rttVarMs = 0;
  double lossPercent = 0;     // packets reported lost by the peer, of packets sent
  double retransPercent = 0;  // packets sent again, of packets sent
  double sendDelayMs = 0;     // what the link holds unacknowledged, in time at its delivery rate
  uint64_t bytesSent = 0;
  int64_t lastAckMs = 0;  // when the far end last acknowledged anything over this link (0: never)
  // The figures as last measured while the link was connected, and when (atMs 0: never).
  struct Figures {
    int64_t atMs = 0;
    double outKbps = 0;
    double deliveredKbps = 0;
    double rttMs = 0;
    double lossPercent = 0;
    double retransPercent = 0;
    double sendDelayMs = 0;
  } lastSeen;
};

// The caller's stream into one sending group.
struct InputStatus {
  bool present = false;  // bytes arrived within the last few seconds
  std::string callerAddress;
  std::string streamId;
  double kbps = 0;
  int64_t sinceMs = 0;  // when the caller connected
};

// The return stream of one playback group.
struct PlaybackStatus {
  std::string streamId;
  double kbps = 0;
  uint64_t delivered = 0;  // packets handed to the caller
  uint64_t skipped = 0;    // numbers given up on
  int64_t sinceMs = 0;
  int32_t waitMs = 0;  // how long a missing number is waited for now
};

// One sending group: its input, its links and what it had to drop.
struct GroupStatus {
  InputStatus input;
  std::vector<LinkStatus> links;
  uint64_t droppedChunks = 0;    // whole chunks dropped because the links could not carry them in time
  uint64_t overloadSeconds = 0;  // seconds in which anything was dropped
  uint64_t resentChunks = 0;     // chunks sent again after a link was taken out of use
  uint64_t rescuedChunks = 0;    // chunks sent again over another link while a slow one still held them
  uint64_t copyBytes = 0;        // bytes of those copies and of the probes of idle links
  double capacityKbps = 0;       // what the links in service deliver now, smoothed over a few seconds
  double droppedMs = 0;          // the stream time those dropped chunks held, at the input rate when dropped
  int64_t ackAgeMs = -1;         // since the far end last acknowledged any of the group's data (-1: never)
  double delayMs = 0;            // estimated delay from the camera to the far end's output (0: not known)
};

struct StreamStatus {
  std::vector<GroupStatus> groups;
  std::vector<PlaybackStatus> playback;
};
