#include <mutex>
#include <string>

#include "platform/net.h"

namespace net {

void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);  // reference-counted: libsrt's own startup does not undo it
  });
}

Socket openSocket(int family, int type) {
  startup();
  Socket s = ::socket(family, type, 0);
  // Not inherited by programs the agent starts.
  if (s != kNoSocket) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

void closeSocket(Socket s) {
  if (s != kNoSocket) ::closesocket(s);
}

void shutdownSocket(Socket s) { ::shutdown(s, SD_BOTH); }

bool waitSocket(Socket s, short events, int timeoutMs) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, timeoutMs) > 0;
}

long long sendBytes(Socket s, const void* data, size_t size) {
  return ::send(s, static_cast<const char*>(data), static_cast<int>(size), 0);
}

long long receiveBytes(Socket s, void* data, size_t size) {
  int n = ::recv(s, static_cast<char*>(data), static_cast<int>(size), 0);
  // A datagram larger than the buffer arrives cut, as on Linux, not as a failure.
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return static_cast<long long>(size);
  return n;
}

long long sendDatagram(Socket s, const void* data, size_t size, const sockaddr* to, AddrLen toLen) {
  return ::sendto(s, static_cast<const char*>(data), static_cast<int>(size), 0, to, toLen);
}

void makeExclusive(Socket s) {
  // Here SO_REUSEADDR would let another program take the port from under us.
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool resolveIPv4(const std::string& host, std::string& address, std::string& error) {
  startup();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // The system's own texts are in its language and encoding: these few cover what an operator meets.
    error = rc == WSAHOST_NOT_FOUND ? "no such host"
            : rc == WSATRY_AGAIN    ? "the name service did not answer"
            : rc == WSANO_DATA      ? "no IPv4 address"
                                    : "lookup error " + std::to_string(rc);
    return false;
  }
  char text[INET_ADDRSTRLEN] = "";
  bool ok = found && inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text,
                               sizeof text) != nullptr;
  ::freeaddrinfo(found);
  if (!ok) {
    error = "no IPv4 address";
    return false;
  }
  address = text;
  return true;
}

}  // namespace net
