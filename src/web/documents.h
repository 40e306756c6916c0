#pragma once
#include <cstdint>
#include <string>

#include "core/iglobalstate.h"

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
