#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The agent has status types of the same names (core/streamstatus.h); a program or test that holds
// both would mix their layouts without a namespace of the endpoint's own.
namespace ep {

// What the endpoint shows of itself, taken at one moment.
struct LinkStatus {
  std::string peer;    // "address:port"
  std::string state;   // "up", "closing", or "down": it left (shown for a minute, as last seen)
  std::string reason;  // why it left, when down
  int64_t downForMs = 0;
  uint64_t bytes = 0;  // stream bytes received
  double rateKbps = 0;
  double rttMs = 0;
  uint64_t lost = 0;         // packets libsrt counted as lost on the link
  uint64_t implausible = 0;  // packets whose number did not fit the group
};

struct OutputStatus {
  std::string target;
  std::string state;
  double kbps = 0;       // what it handed on, all groups together
  uint64_t dropped = 0;  // payloads lost to it (its receiver away, or it fell behind)
};

struct GroupStatus {
  std::string id;
  std::string streamId;
  std::string agent;             // the address its first link came from
  std::string name;              // "<stream id> from <agent>"
  double kbps = 0;               // the stream as delivered, over the last 2 s
  int64_t sinceDeliveryMs = -1;  // since the last payload was delivered; -1 before the first
  int32_t waitMs = 0;            // how long a missing number is waited for
  int64_t waitingMs = 0;         // how long the number due now has been waited for; 0 when none is missing
  std::vector<LinkStatus> links;
  uint32_t lastDelivered = 0;
  uint64_t delivered = 0;
  uint64_t skipped = 0;
  uint64_t duplicates = 0;
  uint64_t late = 0;
  uint64_t implausible = 0;
  uint64_t overflow = 0;
  uint64_t stored = 0;
  uint64_t bufferedBytes = 0;     // payload bytes the reorder store holds now
  uint64_t bufferedBytesMax = 0;  // and at most
  std::vector<OutputStatus> outputs;
  uint64_t outputDropped = 0;  // payloads of this group an output did not take, over all outputs
};

struct EndpointStatus {
  std::string version;
  int port = 0;
  int64_t uptimeS = 0;
  uint64_t linksAccepted = 0;
  uint64_t linksRefused = 0;
  uint64_t groupsEnded = 0;
  std::vector<GroupStatus> groups;
};

// The document of GET /status.
std::string statusJson(const EndpointStatus& status);
// The same figures as Prometheus text (GET /metrics).
std::string statusMetrics(const EndpointStatus& status);

}  // namespace ep
