#pragma once
#include <string>
#include <vector>

#include "platform/adapters.h"
#include "web/iglobalstate.h"

// Usable entries of an adapter list: up, not loopback, one entry per IPv4 address.
InterfaceList usableEntries(const std::vector<AdapterInfo>& adapters);

// Leaves out tunnels (a trimmed name starting with "tun") and the names in `ignoreValue`
// (comma separated, exact and case-sensitive).
InterfaceList filterInterfaces(const InterfaceList& scanned, const std::string& ignoreValue);
