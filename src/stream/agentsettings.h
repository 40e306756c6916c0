#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "stream/srturl.h"

// Where a link connects to.
struct Destination {
  std::string host;
  uint32_t port = 0;
};

// The settings the groups, their links and the listener use, read once from a configuration and
// replaced whole by the next one: a part that holds a copy sees one configuration throughout.
struct AgentSettings {
  // The listener.
  int srtLatency = 120;       // srt_latency
  int srtPbKeyLen = 0;        // srt_pbkeylen
  std::string srtPassphrase;  // srt_passphrase
  // max_callers; when not set: a crew's encoders and return feeds, with room to spare.
  int maxCallers = 16;
  int backup = 1;  // backup
  // The sending groups and their links.
  int linkMaxDelayMs = 1000;                      // link_max_delay_ms
  int checkIfacePeriodSec = 20;                   // check_iface_period_sec
  std::string linkPassphrase;                     // link_passphrase
  std::string destination = kDefaultDestination;  // destination
  // Every other entry of the configuration, by its lower-cased key: an interface's own destination.
  std::unordered_map<std::string, std::string> interfaceDestinations;
  // The playback groups.
  int inWaitMs = 120;      // in_wait_ms
  int inWaitMaxMs = 1000;  // in_wait_max_ms

  // Where the links of interface `ifaceName` go: its own destination, else the common one. A text
  // that does not read as one is logged and the default destination is used.
  Destination destinationFor(const std::string& ifaceName) const;
};
