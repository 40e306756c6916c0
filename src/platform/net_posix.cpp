/*
 * The POSIX forms of the net calls, as thin wrappers over the socket API. They add close-on-exec,
 * resume calls cut short by a signal, and keep a write to a closed peer from raising SIGPIPE.
 * startup has nothing to open here.
 */
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace net {

void startup() {}

// SOCK_CLOEXEC keeps the socket out of programs the agent starts.
Socket openSocket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }

void closeSocket(Socket s) {
  if (s != kNoSocket) ::close(s);
}

void shutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }

bool waitSocket(Socket s, short events, int timeoutMs) {
  pollfd p{s, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

long long sendBytes(Socket s, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(s, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long long receiveBytes(Socket s, void* data, size_t size) {
  ssize_t n;
  do {
    n = ::recv(s, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

long long sendDatagram(Socket s, const void* data, size_t size, const sockaddr* to, AddrLen toLen) {
  return ::sendto(s, data, size, MSG_NOSIGNAL, to, toLen);
}

void makeExclusive(Socket s) {
  int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool resolveIPv4(const std::string& host, std::string& address, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // A single socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the reason lies in errno, not in gai_strerror's texts.
    error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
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
