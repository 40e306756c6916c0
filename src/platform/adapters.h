#pragma once
#include <string>
#include <vector>

// What the operating system tells about one network adapter.
struct AdapterInfo {
  std::string name;  // the name users see
  bool up = false;
  bool loopback = false;
  std::vector<std::string> ipv4;  // dotted addresses, in the system's order
};

class IAdapterSource {
 public:
  virtual ~IAdapterSource() = default;
  virtual std::vector<AdapterInfo> listAdapters() = 0;
};

// getifaddrs: up means IFF_UP and IFF_RUNNING, loopback means IFF_LOOPBACK.
class SystemAdapterSource : public IAdapterSource {
 public:
  std::vector<AdapterInfo> listAdapters() override;
};

// Every address of this machine's interfaces, IPv4 dotted and IPv6 without brackets.
std::vector<std::string> localAddresses();
