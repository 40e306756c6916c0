#pragma once
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>

// The library's server with limits it does not have: the request head (request line and headers)
// is read whole, within a size, a line count and a deadline, before the library parses it; a
// declared body above the limit is refused unread; each address may hold a few connections only.
// Refusals are answered here (413, 431, 503) and the connection is closed.
class BoundedServer : public httplib::Server {
 public:
  struct Limits {
    size_t maxHeadBytes = 16384;
    size_t maxHeaderLines = 64;
    size_t maxBodyBytes = 8192;
    int headTimeMs = 5000;      // for the whole head, however slowly it trickles in
    int requestTimeMs = 10000;  // head and body together
    int idleTimeMs = 5000;      // between requests on a kept-alive connection
    int maxRequestsPerConnection = 5;
    int maxConnectionsPerAddress = 16;
    size_t workers = 32;
  };

  BoundedServer();
  explicit BoundedServer(Limits limits);
  const Limits& limits() const { return limits_; }

  // A handler that refuses a request whose body it did not read calls this: the connection then
  // ends after the answer, as what is left of the body cannot be parsed as a request.
  static void closeAfterAnswer();

  // The library listens with a backlog of 5: a burst of connections (a page loading its files, a
  // few scripts) then waits a second for SYN retries. Called after binding.
  void widenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool admit(const std::string& address);
  void release(const std::string& address);

  Limits limits_;
  std::mutex addressMutex_;
  std::map<std::string, int> connections_;  // guarded by addressMutex_
};
