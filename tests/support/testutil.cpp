/*
 * Shared test helpers: a temporary directory removed with its contents, file reading, polling
 * waits, line counts in captured logs, ports held or handed out once per process, and raw TCP
 * exchanges over loopback. waitFor and waitForOutput poll until a deadline. freeUdpPort records
 * every port it hands out, under a mutex. rawExchange connects through connectLoopback, sends the
 * whole request, and reads the reply through receiveFor.
 */
#include "support/testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/net.h"
#include "stream/srtutils.h"

TempDir::TempDir() {
  // A name no other test process picks: created exclusively, retried on a clash.
  static std::mt19937_64 random{std::random_device{}()};
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // If all 100 attempts clash or fail, path_ stays empty and the destructor removes nothing.
    auto candidate = base / ("dvtest-" + std::to_string(random() % 1000000000));
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.generic_string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  // Parent directories are created first, so `name` may include subdirectories. Binary mode writes
  // the content byte for byte.
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The condition is always checked at least once, and false is returned only after the deadline
    // has passed.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all output gathered so far, including output read by earlier calls, so text that
  // already arrived is found at once.
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    readAvailable(50);
  }
  return true;
}

int countLines(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  int n = 0;
  // Each line counts once, however often the text appears in it.
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// The socket is bound with port zero so the system picks the port, which getsockname reads back.
// The port stays taken until the destructor closes the socket.
HeldTcpPort::HeldTcpPort() {
  fd_ = net::openSocket(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  net::AddrLen len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

HeldTcpPort::~HeldTcpPort() { net::closeSocket(fd_); }

HeldUdpPort::HeldUdpPort() {
  fd_ = net::openSocket(AF_INET, SOCK_DGRAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  net::AddrLen len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

HeldUdpPort::~HeldUdpPort() { net::closeSocket(fd_); }

int freeUdpPort() {
  // The system may hand out a port again as soon as it is closed: a test that asks for two ports
  // before binding either must not get the same one twice.
  static std::mutex mutex;
  static std::set<int> given;
  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 0; i < 100; ++i) {
    // The temporary HeldUdpPort closes at the end of the statement, so the port is free again when
    // returned. A port already handed out is skipped for up to 100 tries. After that, a port is
    // returned without that check.
    const int port = HeldUdpPort().port();
    if (given.insert(port).second) return port;
  }
  return HeldUdpPort().port();
}

net::Socket connectLoopback(int port, const char* from, const char* to) {
  net::Socket fd = net::openSocket(AF_INET, SOCK_STREAM);
  if (fd == net::kNoSocket) return fd;
  // Binding to `from` with port zero makes the connection come from that loopback address.
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in addr;
  ipv4Address(to, static_cast<uint16_t>(port), addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    net::closeSocket(fd);
    return net::kNoSocket;
  }
  return fd;
}

std::string receiveFor(net::Socket fd, int timeoutMs, bool oneHead, bool* closed) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero so a passed deadline becomes a zero-wait poll, not a negative timeout.
    return static_cast<int>(std::max<long long>(left.count(), 0));
  };
  std::string answer;
  char buf[4096];
  long long n = 0;
  if (closed) *closed = false;
  // Ends when nothing arrives within the remaining time, or when a receive returns zero or less,
  // which marks the peer as closed.
  while (net::waitSocket(fd, POLLIN, msLeft())) {
    n = net::receiveBytes(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
    // With oneHead set, reading stops at the first blank line ending a header block, even if the
    // body is still arriving.
    if (oneHead && answer.find("\r\n\r\n") != std::string::npos) break;
  }
  return answer;
}

std::string rawExchange(int port, const std::string& request, const char* from, const char* to) {
  net::Socket fd = connectLoopback(port, from, to);
  std::string answer;
  // Only a request sent in full gets a reply read, for up to 2 s. Otherwise the answer stays
  // empty.
  if (fd != net::kNoSocket &&
      net::sendBytes(fd, request.data(), request.size()) == static_cast<long long>(request.size()))
    answer = receiveFor(fd, 2000, true);
  if (fd != net::kNoSocket) net::closeSocket(fd);
  return answer;
}
