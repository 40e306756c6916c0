/*
 * Reads the interface list from getifaddrs and frees it before returning. listAdapters folds the
 * per-address records into one AdapterInfo per interface name and keeps only IPv4 text.
 * localAddresses returns every IPv4 and IPv6 address as a flat list, with no grouping or flags.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/adapters.h"

std::vector<AdapterInfo> SystemAdapterSource::listAdapters() {
  std::vector<AdapterInfo> adapters;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return adapters;
  // getifaddrs yields one record per address; gather them per interface in first-seen order.
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    // A linear search by name. The pointer is only held within this iteration, so a later
    // push_back cannot leave it dangling.
    AdapterInfo* info = nullptr;
    for (auto& a : adapters)
      if (a.name == it->ifa_name) info = &a;
    if (!info) {
      adapters.push_back({});
      info = &adapters.back();
      info->name = it->ifa_name;
    }
    info->up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
    info->loopback = it->ifa_flags & IFF_LOOPBACK;
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) info->ipv4.push_back(text);
    }
  }
  freeifaddrs(head);
  return adapters;
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return out;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
    }
    // Families other than IPv4 and IPv6, such as link-layer records, leave text empty and are
    // skipped.
    if (text[0]) out.push_back(text);
  }
  freeifaddrs(head);
  return out;
}
