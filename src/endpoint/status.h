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
  std::string state;   // "up" or "closing"
  uint64_t bytes = 0;  // stream bytes received
  double rateKbps = 0;
  double rttMs = 0;
  uint64_t lost = 0;         // packets libsrt counted as lost on the link
  uint64_t implausible = 0;  // packets whose number did not fit the group
};

struct GroupStatus {
  std::string id;
  std::string streamId;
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
  std::string output;
  std::string outputState;
  uint64_t outputDropped = 0;  // packets this group could not hand to its output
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

using ep::EndpointStatus;
using ep::GroupStatus;
using ep::LinkStatus;
