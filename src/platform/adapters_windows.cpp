/*
 * Both functions read the same adapter chain from GetAdaptersAddresses into one owned buffer. The
 * chain's linked records point into that buffer, so the buffer must outlive the walk. listAdapters
 * builds one AdapterInfo per adapter with only its IPv4 unicast addresses; localAddresses lists
 * every IPv4 and IPv6 unicast address as text.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// after the socket headers
#include <iphlpapi.h>

#include <memory>

#include "platform/adapters.h"
#include "platform/wintext.h"

namespace {
// The adapter chain, or nothing after three failed attempts; each retry takes the size the
// system asked for, whatever the error was.
std::unique_ptr<unsigned char[]> adapterChain() {
  ULONG size = 16384;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto buf = std::make_unique<unsigned char[]>(size);
    // Anycast, multicast and DNS server lists are left out: nothing here reads them, and the
    // buffer stays smaller.
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    if (GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size) ==
        NO_ERROR)
      return buf;
  }
  return nullptr;
}

std::string addressText(const SOCKET_ADDRESS& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = address.lpSockaddr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  // The text is empty for any family but IPv4 and IPv6, and localAddresses drops those.
  return text;
}
}  // namespace

std::vector<AdapterInfo> SystemAdapterSource::listAdapters() {
  std::vector<AdapterInfo> adapters;
  auto chain = adapterChain();
  if (!chain) return adapters;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(chain.get()); a; a = a->Next) {
    AdapterInfo info;
    // An adapter without a friendly name gets an empty name rather than being skipped.
    info.name = narrow(a->FriendlyName ? a->FriendlyName : L"");
    info.up = a->OperStatus == IfOperStatusUp;
    // Only the software loopback interface type counts as loopback.
    info.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET)
        info.ipv4.push_back(addressText(u->Address));
    adapters.push_back(std::move(info));
  }
  return adapters;
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  auto chain = adapterChain();
  if (!chain) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(chain.get()); a; a = a->Next)
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (u->Address.lpSockaddr) {
        std::string text = addressText(u->Address);
        if (!text.empty()) out.push_back(text);
      }
  return out;
}
