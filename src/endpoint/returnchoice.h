#pragma once
#include <vector>

// Where one packet of a return stream goes: to the link it is expected to reach the agent over
// first, and a copy over the next soonest when that link cannot be relied on yet (new, suspect, or
// its queue is building) or when the stream is small enough that two copies of everything are cheap.
// Pure: what is known of each link comes in, one or two link positions come out.
struct ReturnLinkView {
  bool usable = false;      // connected and with room for a packet in its send buffer
  bool reliable = false;    // acknowledged for a while and not suspect
  double arrivalMs = 0;     // when a packet given now is expected at the agent, ms from now
  double queuedMs = 0;      // of which waiting behind what the link already holds
  long long lastGiven = 0;  // when the link was last given a packet, in packets of the stream
};

struct ReturnChoice {
  int first = -1;   // -1: no link can take the packet now
  int second = -1;  // -1: no copy
};

struct ReturnChoiceRule {
  bool alwaysTwo = false;   // the stream is below the duplication threshold
  bool copyAllowed = true;  // the copy budget of a larger stream has room
  double slowQueueMs = 60;  // a link whose queue holds more than this is slow: its packets get a copy
  // Links expected within this of the soonest, and within this share of its time, are about as
  // good: they take turns, the one given a packet longest ago first. Otherwise a few ms of difference
  // in their estimates sends runs of packets to one link until what it holds makes up the
  // difference. On paths of a few ms the soonest goes first: turns there split the stream evenly, and
  // libsrt's file mode then holds each link near its share, with no room for a burst.
  double tieMs = 10;
  double tieShare = 0.25;
  // A link not relied on yet is still taken first when the reliable ones are expected this much
  // later: a reliable link that libsrt has slowed to a trickle is not to be waited for.
  double unreliableLeadMs = 150;
};

ReturnChoice chooseReturnLinks(const std::vector<ReturnLinkView>& links, const ReturnChoiceRule& rule);
