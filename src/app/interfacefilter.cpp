/*
 * Turns an adapter scan into the (name, IPv4 address) list the agent sends over, then drops
 * tunnels and ignored names.
 */
#include "app/interfacefilter.h"

#include <algorithm>

#include "core/utils.h"

// An adapter that is up and not loopback gives one entry per IPv4 address, in scan order; one
// without IPv4 gives none.
InterfaceList usableEntries(const std::vector<AdapterInfo>& adapters) {
  InterfaceList entries;
  for (const AdapterInfo& a : adapters) {
    if (!a.up || a.loopback) continue;
    for (const std::string& ip : a.ipv4) entries.emplace_back(a.name, ip);
  }
  return entries;
}

InterfaceList filterInterfaces(const InterfaceList& scanned, const std::string& ignoreValue) {
  const std::vector<std::string> ignored = splitText(ignoreValue, ",");
  InterfaceList kept;
  for (const InterfaceEntry& entry : scanned) {
    // Only the comparisons use the trimmed name; each kept entry keeps its name as scanned.
    std::string name = trimText(entry.first);
    if (startsWith(name, "tun")) continue;
    if (std::find(ignored.begin(), ignored.end(), name) != ignored.end()) continue;
    kept.push_back(entry);
  }
  return kept;
}
