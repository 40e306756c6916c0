#include "core/boundedserver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/utils.h"
#include "platform/net.h"

namespace {
using Clock = std::chrono::steady_clock;

thread_local bool closeRequested = false;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  if (!net::hostAndPort(reinterpret_cast<const sockaddr*>(&addr), ip, port)) {
    ip.clear();
    port = 0;
  }
}

// A connection's byte stream with a read buffer, per-call time-outs and a deadline for the
// request being read.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(socket_t fd, int ioTimeoutMs) : fd_(fd), ioTimeoutMs_(ioTimeoutMs) {}

  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  size_t buffered() const { return buf_.size() - pos_; }

  bool is_readable() const override { return buffered() > 0 || net::waitSocket(fd_, POLLIN, waitMs()); }
  bool is_writable() const override { return net::waitSocket(fd_, POLLOUT, ioTimeoutMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0 && !fill()) return -1;
    size_t n = std::min(size, buffered());
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(net::sendBytes(fd_, ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    net::AddrLen len = sizeof addr;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    net::AddrLen len = sizeof addr;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Reads more bytes into the buffer; false on close, error or time-out.
  bool fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    if (!net::waitSocket(fd_, POLLIN, waitMs())) return false;
    char chunk[4096];
    long long n = net::receiveBytes(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Adds a header line to the head of `headSize` bytes at the front of the buffer.
  void addHeader(size_t headSize, const std::string& line) { buf_.insert(pos_ + headSize - 2, line); }

  enum class Head { Whole, TooLarge, Ended };
  // Reads until the buffer holds a whole request head (up to the blank line).
  Head readHead(size_t maxBytes, size_t maxLines, std::string& head) {
    size_t scanned = pos_;
    while (true) {
      size_t end = buf_.find("\r\n\r\n", scanned > pos_ + 3 ? scanned - 3 : pos_);
      size_t limit = end == std::string::npos ? buf_.size() : end + 4;
      if (limit - pos_ > maxBytes) return Head::TooLarge;
      if (static_cast<size_t>(std::count(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         buf_.begin() + static_cast<std::ptrdiff_t>(limit), '\n')) > maxLines + 2)
        return Head::TooLarge;
      if (end != std::string::npos) {
        head.assign(buf_, pos_, end + 4 - pos_);
        return Head::Whole;
      }
      scanned = buf_.size();
      if (!fill()) return Head::Ended;
    }
  }

 private:
  int waitMs() const { return std::min(ioTimeoutMs_, msLeft(deadline_)); }

  socket_t fd_;
  int ioTimeoutMs_;
  Clock::time_point deadline_ = Clock::now();
  std::string buf_;
  size_t pos_ = 0;
};

void answerAndClose(BoundedStream& strm, int status, const char* reason) {
  std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  strm.write(text.data(), text.size());
}
}  // namespace

BoundedServer::Framing BoundedServer::framingOf(const std::string& head) {
  Framing f;
  bool length = false;
  int codings = 0;
  // A line end of LF or CR alone: the library skips such a line, where another reader would
  // take the header after it for a line of its own.
  bool ambiguous = false;
  for (size_t i = 0; i < head.size() && !ambiguous; ++i)
    ambiguous = (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) ||
                (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'));
  for (size_t at = head.find("\r\n"); at != std::string::npos && !ambiguous;) {
    at += 2;
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;  // the blank line
    const std::string line = head.substr(at, end - at);
    at = end;
    size_t colon = line.find(':');
    if (line[0] == ' ' || line[0] == '\t' || (colon != std::string::npos && line.find_first_of(" \t") < colon)) {
      ambiguous = true;  // a folded line, or a name with a space: readers differ on what it is
      break;
    }
    if (colon == std::string::npos) continue;  // the library refuses the head
    const std::string name = toLowerText(line.substr(0, colon));
    const std::string value = toLowerText(trimText(line.substr(colon + 1)));
    if (name == "transfer-encoding") {
      ++codings;
      ambiguous = value != "chunked" || codings > 1;
    } else if (name == "content-length") {
      for (const std::string& part : splitText(value, ",")) {
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos) {
          ambiguous = true;
          break;
        }
        long long n = std::stoll(part);
        if (length && n != f.length) ambiguous = true;
        length = true;
        f.length = n;
      }
    }
  }
  if (ambiguous || (length && codings > 0)) {
    f.kind = Framing::Kind::Ambiguous;
  } else if (codings > 0) {
    f.kind = Framing::Kind::Chunked;
  } else if (length) {
    f.kind = Framing::Kind::Length;
  }
  return f;
}

bool BoundedServer::admits(const Limits& limits, int held, int total, int others) {
  if (total >= static_cast<int>(limits.workers) - 1) return false;  // one worker is left to answer refusals
  // An address that holds few (a new one, a browser's second) gets one of the workers above the shared part.
  if (held < std::min(limits.reservedPerAddress, limits.maxConnectionsPerAddress)) return true;
  int share = std::max(1, limits.maxConnections / (others + 1));
  return total < limits.maxConnections && held < std::min(share, limits.maxConnectionsPerAddress);
}

BoundedServer::BoundedServer() : BoundedServer(Limits{}) {}

BoundedServer::BoundedServer(Limits limits) : limits_(limits) {
  size_t workers = std::max<size_t>(limits_.workers, 1);
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  set_socket_options([](socket_t sock) { net::makeExclusive(sock); });
  set_payload_max_length(limits_.maxBodyBytes);
}

void BoundedServer::closeAfterAnswer() { closeRequested = true; }

void BoundedServer::widenBacklog() {
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, 128);  // listening again only changes the backlog
}

bool BoundedServer::admit(const std::string& address) {
  std::lock_guard<std::mutex> lock(addressMutex_);
  auto it = connections_.find(address);
  int n = it == connections_.end() ? 0 : it->second;
  int others = static_cast<int>(connections_.size()) - (n > 0 ? 1 : 0);
  if (!admits(limits_, n, held_, others)) return false;
  ++connections_[address];
  ++held_;
  return true;
}

void BoundedServer::release(const std::string& address) {
  std::lock_guard<std::mutex> lock(addressMutex_);
  auto it = connections_.find(address);
  if (it == connections_.end()) return;
  --held_;
  if (--it->second <= 0) connections_.erase(it);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  BoundedStream strm(sock, limits_.headTimeMs);
  std::string address;
  int peerPort = 0;
  strm.get_remote_ip_and_port(address, peerPort);
  bool ok = false;
  if (!admit(address)) {
    strm.setDeadline(Clock::now() + std::chrono::milliseconds(limits_.headTimeMs));
    answerAndClose(strm, 503, "Service Unavailable");
  } else {
    for (int count = limits_.maxRequestsPerConnection; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
      auto start = Clock::now();
      if (count != limits_.maxRequestsPerConnection) {
        // Between requests: wait for the next one within the idle time.
        strm.setDeadline(start + std::chrono::milliseconds(limits_.idleTimeMs));
        if (strm.buffered() == 0 && !strm.fill()) break;
        start = Clock::now();
      }
      strm.setDeadline(start + std::chrono::milliseconds(limits_.headTimeMs));
      std::string head;
      auto got = strm.readHead(limits_.maxHeadBytes, limits_.maxHeaderLines, head);
      if (got == BoundedStream::Head::TooLarge) {
        answerAndClose(strm, 431, "Request Header Fields Too Large");
        break;
      }
      if (got == BoundedStream::Head::Ended) break;
      Framing framing = framingOf(head);
      if (framing.kind == Framing::Kind::Ambiguous) {
        answerAndClose(strm, 400, "Bad Request");
        break;
      }
      if (framing.kind == Framing::Kind::Length && framing.length > static_cast<long long>(limits_.maxBodyBytes)) {
        answerAndClose(strm, 413, "Payload Too Large");
        break;
      }
      // A request that declares no body has none (`curl -X POST URL`); the library would read one
      // until the peer closes, for PUT, PATCH and DELETE as for POST.
      if (framing.kind == Framing::Kind::None) strm.addHeader(head.size(), "Content-Length: 0\r\n");
      strm.setDeadline(start + std::chrono::milliseconds(limits_.requestTimeMs));
      closeRequested = false;
      bool closed = false;
      ok = process_request(strm, count == 1 || svr_sock_ == INVALID_SOCKET, closed, nullptr);
      if (!ok || closed || closeRequested) break;
    }
    release(address);
  }
  net::shutdownSocket(sock);
  net::closeSocket(sock);
  return ok;
}
