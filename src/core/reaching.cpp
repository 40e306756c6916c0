/*
 * Decides whether a group reaches the far end from the age of its last acknowledgement alone. When
 * it does not, builds the operator's message from the group's links, one entry per interface.
 */
#include "core/reaching.h"

#include <vector>

#include "core/linkrank.h"

// Only an age in [0, 2000) ms counts; -1 (never acknowledged) does not.
bool reachingEndpoint(const GroupStatus& group) { return group.ackAgeMs >= 0 && group.ackAgeMs < kReachingWithinMs; }

std::string notReachingReason(const GroupStatus& group) {
  if (reachingEndpoint(group)) return "";
  // An age of 5400 ms reads "nothing for 5 s".
  const std::string since =
      group.ackAgeMs < 0 ? "nothing yet" : "nothing for " + std::to_string(group.ackAgeMs / 1000) + " s";
  if (group.links.empty()) return "no uplink: no usable interface";
  std::string states;
  bool connected = false;
  std::vector<std::string> seen;
  // An interface with several links is reported once, by the link bestLinkOf gives for it. Reasons
  // are shown only for states other than "up", as in "eth0 down (<reason>), wlan0 connecting".
  for (const auto& link : group.links) {
    bool known = false;
    for (const auto& name : seen) known = known || name == link.iface;
    if (known) continue;
    seen.push_back(link.iface);
    const LinkStatus& best = *bestLinkOf(group.links, link.iface);
    connected = connected || best.state == "up" || best.state == "suspect";
    states += (states.empty() ? "" : ", ") + best.iface + " " + best.state;
    if (!best.reason.empty() && best.state != "up") states += " (" + best.reason + ")";
  }
  if (!connected) return "no uplink is connected to the endpoint: " + states;
  return "the endpoint has acknowledged " + since + ": " + states;
}
