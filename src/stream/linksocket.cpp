/*
 * Makes and configures the outgoing SRT link sockets and works out their connect addresses. create
 * builds a socket and hands it to configure, closing it again when configure fails. configure
 * fails only when the stream id or the passphrase is refused: the other options go through
 * setOption, whose results are not checked here, and a failed interface bind only logs a warning.
 * addresses fills the target before the source and stops at the first that is no IPv4 address.
 */
#include "stream/linksocket.h"

#include "core/log.h"
#include "platform/srtbind.h"
#include "stream/plbpacket.h"
#include "stream/srtutils.h"

namespace linksocket {

void setWireOptions(SRTSOCKET sock) {
  int fileMode = SRTT_FILE;
  setOption(sock, SRTO_TRANSTYPE, "SRTO_TRANSTYPE", &fileMode, sizeof fileMode);
  int payload = plb::kPacketSize;
  setOption(sock, SRTO_PAYLOADSIZE, "SRTO_PAYLOADSIZE", &payload, sizeof payload);
}

bool configure(SRTSOCKET sock, const std::string& streamId, const std::string& passphrase,
               const std::string& ifaceName) {
  if (srt_setsockopt(sock, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size())) == -1) {
    LOG_ERROR("-- ERROR: set streamid FAILED");
    return false;
  }
  if (!applyPassphrase(sock, passphrase, 0)) return false;
  setWireOptions(sock);
  int mss = plb::kLinkMss;
  setOption(sock, SRTO_MSS, "SRTO_MSS", &mss, sizeof mss);
  int reuse = 0;
  setOption(sock, SRTO_REUSEADDR, "SRTO_REUSEADDR", &reuse, sizeof reuse);
  // File-mode sockets otherwise linger on close for minutes while data is unacknowledged,
  // blocking whichever thread closes the link.
  linger noLinger{0, 0};
  setOption(sock, SRTO_LINGER, "SRTO_LINGER", &noLinger, sizeof noLinger);
  // A link that cannot be bound to its interface still counts as configured; only a warning is
  // logged.
  if (!bindToInterface(sock, ifaceName))
    LOG_WARN(std::string("-- failed to set option SRTO_BINDTODEVICE on socket:") + srt_getlasterror_str());
  return true;
}

SRTSOCKET create(const std::string& streamId, const std::string& passphrase, const std::string& ifaceName,
                 std::string& cause) {
  SRTSOCKET sock = srt_create_socket();
  if (sock == SRT_INVALID_SOCK) {
    LOG_ERROR("-- ERROR: srt_create_socket FAILED");
    cause = std::string("libsrt made no socket: ") + srt_getlasterror_str();
    return SRT_INVALID_SOCK;
  }
  if (!configure(sock, streamId, passphrase, ifaceName)) {
    // Only the stream id or the passphrase makes configure fail, and a stream id failure is
    // already logged there, so the cause names the passphrase rule.
    cause = "libsrt refused the link's options (a link_passphrase needs 10 to 79 characters)";
    srt_close(sock);
    return SRT_INVALID_SOCK;
  }
  return sock;
}

void setConnectTimeout(SRTSOCKET sock, int timeoutMs) {
  setOption(sock, SRTO_CONNTIMEO, "SRTO_CONNTIMEO", &timeoutMs, sizeof timeoutMs);
}

bool addresses(const std::string& targetAddress, uint32_t targetPort, const std::string& ifaceIp, uint32_t localPort,
               sockaddr_in& target, sockaddr_in& source, std::string& cause) {
  if (!ipv4Address(targetAddress, static_cast<uint16_t>(targetPort), target)) {
    LOG_ERROR("-- ERROR: init_pton TARGET FAILED");
    cause = "no IPv4 address: " + targetAddress;
    return false;
  }
  // Only the low 16 bits of the local port are used, as the target port's cast does too: a
  // localPort of 65537 binds port 1.
  if (!ipv4Address(ifaceIp, static_cast<uint16_t>(localPort & 0xFFFF), source)) {
    LOG_ERROR("-- ERROR: init_pton SOURCE FAILED");
    cause = "the interface's address is no IPv4 address: " + ifaceIp;
    return false;
  }
  return true;
}

}  // namespace linksocket
