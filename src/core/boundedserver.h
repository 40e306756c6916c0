#pragma once
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>

// The library's server with limits it does not have: the request head (request line and headers)
// is read whole, within a size, a line count and a deadline, before the library parses it; a
// declared body above the limit is refused unread, and so is framing that two readers could take
// differently; the workers are shared out between the addresses that use them.
// Refusals are answered here (400, 413, 431, 503) and the connection is closed.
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
    // Connections served at once by addresses that hold a few already; the workers above it are
    // kept for addresses that hold fewer than reservedPerAddress, and the last one for answering
    // refusals.
    int maxConnections = 20;
    int reservedPerAddress = 2;
    int maxConnectionsPerAddress = 16;
    size_t workers = 32;
  };

  // How a request head says its body ends.
  struct Framing {
    enum class Kind { None, Length, Chunked, Ambiguous };
    Kind kind = Kind::None;
    long long length = 0;  // for Length
  };
  // Both Content-Length and Transfer-Encoding, Content-Lengths that differ or do not parse, a
  // transfer coding other than chunked alone, a header name with a space, a folded line or a line
  // end without its CR or LF: another reader of the same bytes (a proxy) could find another
  // request in them.
  static Framing framingOf(const std::string& head);

  // Whether an address holding `held` connections may open another while `total` are held by
  // this address and `others` more. An address's share shrinks as more addresses compete.
  static bool admits(const Limits& limits, int held, int total, int others);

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
  int held_ = 0;                            // guarded by addressMutex_: the sum of connections_
};
