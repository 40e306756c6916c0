#pragma once
#include <srt/srt.h>

#include <cstdint>
#include <string>

#include "platform/net.h"

// The agent's outgoing link sockets, for the uplinks and the return stream alike: their options,
// their addresses and the bind to an interface's address. The endpoint's listener shares the wire
// options.
namespace linksocket {

// Back-off between connects of a link: from the first step, doubling up to the longest.
constexpr int64_t kFirstBackoffMs = 1000;
constexpr int64_t kMaxBackoffMs = 10000;
// The longest a connect waits for its destination's host name to be looked up.
constexpr int64_t kResolveTimeoutMs = 2000;

// What the links and the endpoint agree on: file mode, one numbered packet per payload.
void setWireOptions(SRTSOCKET sock);

// Applies the options every link socket carries, made to leave by its interface; false when a
// required one is refused (the reason is logged).
bool configure(SRTSOCKET sock, const std::string& streamId, const std::string& passphrase,
               const std::string& ifaceName);

// A link socket with those options; SRT_INVALID_SOCK (logged, the reason in `cause`) when libsrt
// made none or refused them.
SRTSOCKET create(const std::string& streamId, const std::string& passphrase, const std::string& ifaceName,
                 std::string& cause);

// Sets how long a connect may take.
void setConnectTimeout(SRTSOCKET sock, int timeoutMs);

// The target (an IPv4 address and port) and the source (the interface's address and a local port)
// of a connect; false with a log line and the reason in `cause`.
bool addresses(const std::string& targetAddress, uint32_t targetPort, const std::string& ifaceIp, uint32_t localPort,
               sockaddr_in& target, sockaddr_in& source, std::string& cause);

}  // namespace linksocket
