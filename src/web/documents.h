#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "web/iglobalstate.h"

// The JSON documents of the control API, built as text with their exact spacing.

uint64_t fnv1a64(const std::string& bytes);

// { "HTML_STAT" :"*****", "IS_RUNNING" :true, "BatteryLifePercent" :87}
std::string statDocument(bool running, unsigned battery);

// {"is_running":..,"ifaces":[..],"battery_live":..,"logs":[..]}; names and addresses are
// JSON-escaped so the document stays valid for any interface name.
std::string stateDocument(bool running, const InterfaceList& interfaces, const TrafficMap& traffic, unsigned battery,
                          const std::string& logsJson);

// The demonstration document; `counter` is the call count after this call's increment.
std::string fakeStateDocument(int32_t counter, bool running, unsigned battery);

// Everything the operator's state document and the metrics report, gathered in one go.
struct OperatorState {
  AgentStatus agent;
  TrafficMap traffic;  // for the incoming rate of each interface
  unsigned battery = 255;
  bool apiOpen = false;  // the API takes requests without a token
};

// One interface as the operator sees it: its best link across the groups, or none.
struct InterfaceCard {
  LinkStatus link;  // state "down" with a reason when the interface carries no link
  bool hasLink = false;
  double inKbps = 0;  // what playback links receive on it
};

// The known interfaces in their order, then any other interface a link uses.
std::vector<InterfaceCard> interfaceCards(const OperatorState& state);

// GET "/api/v3/state" (JSON, fields described in the README).
std::string operatorStateDocument(const OperatorState& state);

// GET "/metrics" (Prometheus text format 0.0.4).
std::string metricsText(const OperatorState& state);
