#pragma once
// Plain sockets beside libsrt (the web server, the endpoint's UDP sources and outputs): the system's
// socket headers and the few calls whose form differs between systems.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <string>

namespace net {

#ifdef _WIN32
using Socket = SOCKET;
using AddrLen = int;
constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
using AddrLen = socklen_t;
constexpr Socket kNoSocket = -1;
#endif

// Opens the system's socket library once per process (a no-op where there is nothing to open).
void startup();

Socket openSocket(int family, int type);
void closeSocket(Socket s);
// Ends both directions so a peer blocked in a read sees the end at once.
void shutdownSocket(Socket s);

// Waits until `s` is readable (POLLIN) or writable (POLLOUT); false on time-out or error.
// An interrupted wait is resumed.
bool waitSocket(Socket s, short events, int timeoutMs);

// send/recv/sendto without raising SIGPIPE, resumed when interrupted; -1 on error.
long long sendBytes(Socket s, const void* data, size_t size);
long long receiveBytes(Socket s, void* data, size_t size);
long long sendDatagram(Socket s, const void* data, size_t size, const sockaddr* to, AddrLen toLen);

// A listening port that is ours alone: on Linux a quick restart may bind over TIME_WAIT; on other
// systems no second program may bind it beside us.
void makeExclusive(Socket s);

// Looks `host` up for an IPv4 address (the first the system gives), blocking as long as the
// system's name service takes. False with the reason in `error` when it finds none.
bool resolveIPv4(const std::string& host, std::string& address, std::string& error);

// The numeric host and the port of an IPv4 or IPv6 socket address; false for any other family.
inline bool hostAndPort(const sockaddr* addr, std::string& host, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  host = text;
  return true;
}

}  // namespace net
