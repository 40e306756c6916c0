#include "endpoint/output.h"

#include <srt/srt.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/clock.h"
#include "core/guardedthread.h"
#include "core/log.h"
#include "core/threadannotations.h"
#include "core/utils.h"
#include "platform/net.h"
#include "stream/srtutils.h"

std::string queryValue(const std::string& uri, const std::string& key) {
  size_t q = uri.find('?');
  if (q == std::string::npos) return "";
  for (const std::string& pair : splitText(uri.substr(q + 1), "&")) {
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return "";
}

bool outputPerStream(const std::string& pattern) { return pattern.find("{stream}") != std::string::npos; }

std::string expandOutput(const std::string& pattern, const std::string& streamId) {
  // Letters, digits, '-', '_' and '.' stay, so the names of such ids are what they always were; every
  // other byte becomes "%XX" (its hex), '%' too, so no two ids share a name and a name reads back to
  // its id. A leading '.' is escaped as well: no hidden files, no "." or "..".
  static const char kHex[] = "0123456789ABCDEF";
  std::string safe;
  for (size_t i = 0; i < streamId.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(streamId[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || (c == '.' && i > 0);
    if (keep) {
      safe += static_cast<char>(c);
    } else {
      safe += '%';
      safe += kHex[c >> 4];
      safe += kHex[c & 15];
    }
  }
  if (safe.empty()) safe = "%";  // the one name with a '%' not followed by hex
  // A file name has room for some 255 bytes: a long name keeps its start and ends in '~' and a hash
  // of the whole id. No name that is not cut has a '~'.
  constexpr size_t kMaxName = 100;
  if (safe.size() > kMaxName) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char ch : streamId) hash = (hash ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
    std::string tail = "~";
    for (int shift = 60; shift >= 0; shift -= 4) tail += kHex[(hash >> shift) & 15];
    safe = safe.substr(0, kMaxName - tail.size()) + tail;
  }
  std::string out = pattern;
  for (size_t at = out.find("{stream}"); at != std::string::npos; at = out.find("{stream}", at + safe.size()))
    out.replace(at, 8, safe);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps `ms` in short steps; false when told to stop meanwhile.
bool pause(const std::atomic<bool>& stop, int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !stop;
}

class FileOutput : public StreamOutput {
 public:
  FileOutput(std::string target, FILE* file, bool own) : StreamOutput(std::move(target)), file_(file), own_(own) {
    // Room for a pass of delivery (10 ms of a fast stream): a write call per pass, not one per
    // three packets as with the default of a disk block. libc ignores the size without a buffer.
    if (!own_) return;
    buffer_.reset(new char[kBufferBytes]);
    std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
  }
  ~FileOutput() override {
    if (own_) std::fclose(file_);
  }
  // Buffered: a write call per packet would cost more than the rest of delivery together.
  bool write(const uint8_t* data, int32_t length) override {
    dv::MutexLock lock(mutex_);
    if (std::fwrite(data, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) return failed(length);
    failed_ = false;
    return true;
  }
  void flush() override {
    dv::MutexLock lock(mutex_);
    if (std::fflush(file_) != 0) failed(0);
  }
  // Without the lock: a write may hold it for as long as a pipe nobody reads stays full.
  std::string state() const override { return failed_ ? "failed" : "open"; }

 private:
  bool failed(int32_t length) REQUIRES(mutex_) {
    if (!failed_) LOG("-- OUTPUT " + target() + " write failed");
    failed_ = true;
    std::clearerr(file_);
    return drop(length);
  }

  static constexpr size_t kBufferBytes = 64 * 1024;
  std::unique_ptr<char[]> buffer_;  // outlives file_, which the destructor's body closes
  mutable dv::Mutex mutex_;
  FILE* file_ GUARDED_BY(mutex_);
  bool own_;
  std::atomic<bool> failed_{false};  // written under mutex_
};

class UdpOutput : public StreamOutput {
 public:
  UdpOutput(std::string target, net::Socket fd, sockaddr_in to) : StreamOutput(std::move(target)), fd_(fd), to_(to) {}
  ~UdpOutput() override { net::closeSocket(fd_); }
  bool write(const uint8_t* data, int32_t length) override {
    // A datagram that finds no listener is lost, not an error: the stream goes on.
    net::sendDatagram(fd_, data, static_cast<size_t>(length), reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    return true;
  }
  std::string state() const override { return "open"; }

 private:
  net::Socket fd_;
  sockaddr_in to_;
};

// A live SRT connection whose socket comes and goes: the owner's thread (re)makes it, writers use
// it while it holds.
class SrtOutputBase : public StreamOutput {
 public:
  using StreamOutput::StreamOutput;
  ~SrtOutputBase() override { closeSocket(); }

  bool write(const uint8_t* data, int32_t length) override {
    dv::MutexLock lock(sendMutex_);
    SRTSOCKET sock = sock_;
    if (sock == SRT_INVALID_SOCK || broken_) return drop(length);
    int sent = 0;
    while (sent < length) {
      int n = srt_send(sock, reinterpret_cast<const char*>(data) + sent, length - sent);
      if (n <= 0) {
        broken_ = true;  // the thread closes it and makes a new one
        return drop(length);
      }
      sent += n;
    }
    return true;
  }

  void stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closeSocket();
  }
  bool ready() const override { return connected(); }

 protected:
  // The receiver is gone (the owner's thread): what is dropped from now on is reported when one is
  // back. Only a receiver that was there can be away.
  void markAway() {
    if (!wasConnected_ || awaySinceMs_ >= 0) return;
    awaySinceMs_ = steadyNowMs();
    droppedAtAway_ = dropped();
    droppedBytesAtAway_ = droppedBytes();
  }
  // For the line that says a receiver is there: how long it was away and what it missed meanwhile.
  std::string backAfter() {
    std::string text;
    if (awaySinceMs_ >= 0) {
      char buf[160];
      std::snprintf(buf, sizeof buf, " after %.1f s away: %llu packets (%s) dropped meanwhile",
                    static_cast<double>(steadyNowMs() - awaySinceMs_) / 1000,
                    static_cast<unsigned long long>(dropped() - droppedAtAway_),
                    byteText(droppedBytes() - droppedBytesAtAway_).c_str());
      text = buf;
    }
    wasConnected_ = true;
    awaySinceMs_ = -1;
    return text;
  }
  // A socket libsrt has given up on (the receiver vanished, or said goodbye) counts as lost even
  // while nothing is sent.
  bool socketLost() const {
    SRTSOCKET sock = sock_;
    return sock != SRT_INVALID_SOCK && (broken_ || srt_getsockstate(sock) != SRTS_CONNECTED);
  }

  void setSocket(SRTSOCKET sock) {
    dv::MutexLock lock(sendMutex_);
    sock_ = sock;
    broken_ = false;
  }
  void closeSocket() {
    SRTSOCKET old;
    {
      dv::MutexLock lock(sendMutex_);
      old = sock_;
      sock_ = SRT_INVALID_SOCK;
      broken_ = false;
    }
    if (old != SRT_INVALID_SOCK) srt_close(old);
  }
  bool connected() const { return sock_ != SRT_INVALID_SOCK && !broken_; }
  static void prepare(SRTSOCKET sock) {
    // A stalled receiver must not hold up delivery for long: such sends fail and the socket is remade.
    int timeout = 500;
    srt_setsockopt(sock, 0, SRTO_SNDTIMEO, &timeout, sizeof timeout);
  }
  // A receiver that vanished without a word is given up after 2 s rather than libsrt's 5 s, so the
  // output is remade sooner. Set before connecting (or on the listener, whose sockets inherit it).
  static void setIdleTimeout(SRTSOCKET sock) {
    int idle = 2000;
    srt_setsockopt(sock, 0, SRTO_PEERIDLETIMEO, &idle, sizeof idle);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;  // started by the subclass, joined by stop()
  std::atomic<SRTSOCKET> sock_{SRT_INVALID_SOCK};
  std::atomic<bool> broken_{false};

 private:
  static std::string byteText(uint64_t bytes) {
    char buf[32];
    if (bytes >= 100000)
      std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else
      std::snprintf(buf, sizeof buf, "%llu kB", static_cast<unsigned long long>((bytes + 999) / 1000));
    return buf;
  }

  dv::Mutex sendMutex_;  // serialises writers and socket changes
  // Used by the owner's thread only.
  bool wasConnected_ = false;
  int64_t awaySinceMs_ = -1;
  uint64_t droppedAtAway_ = 0;
  uint64_t droppedBytesAtAway_ = 0;
};

class SrtCallerOutput : public SrtOutputBase {
 public:
  SrtCallerOutput(std::string target, sockaddr_in to, std::string streamId)
      : SrtOutputBase(std::move(target)), to_(to), streamId_(std::move(streamId)) {
    thread_ = std::thread([this] { runGuarded("ep-out-srt", [&] { connectLoop(); }); });
  }
  ~SrtCallerOutput() override { stop(); }
  std::string state() const override { return connected() ? "connected" : "connecting"; }

 private:
  void connectLoop() {
    int backoffMs = 500;
    while (!stop_) {
      if (connected() && !socketLost()) {
        pause(stop_, 50);
        continue;
      }
      if (sock_ != SRT_INVALID_SOCK) {
        LOG("-- OUTPUT " + target() + " lost, reconnecting");
        markAway();
        closeSocket();
      }
      SRTSOCKET sock = tryConnect();
      if (sock != SRT_INVALID_SOCK) {
        LOG("-- OUTPUT " + target() + " connected" + backAfter());
        setSocket(sock);
        backoffMs = 500;
        continue;
      }
      pause(stop_, backoffMs);
      backoffMs = std::min(backoffMs * 2, 5000);
    }
  }

  // Connects without blocking, so a stop is seen within a few tens of milliseconds.
  SRTSOCKET tryConnect() {
    SRTSOCKET sock = srt_create_socket();
    bool no = false;
    srt_setsockopt(sock, 0, SRTO_RCVSYN, &no, sizeof no);
    if (!streamId_.empty())
      srt_setsockopt(sock, 0, SRTO_STREAMID, streamId_.data(), static_cast<int>(streamId_.size()));
    prepare(sock);
    setIdleTimeout(sock);
    if (srt_connect(sock, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == SRT_ERROR) {
      srt_close(sock);
      return SRT_INVALID_SOCK;
    }
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!stop_ && Clock::now() < deadline) {
      SRT_SOCKSTATUS st = srt_getsockstate(sock);
      if (st == SRTS_CONNECTED) {
        bool yes = true;
        srt_setsockopt(sock, 0, SRTO_RCVSYN, &yes, sizeof yes);
        return sock;
      }
      if (st != SRTS_CONNECTING && st != SRTS_OPENED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    srt_close(sock);
    return SRT_INVALID_SOCK;
  }

  sockaddr_in to_;
  std::string streamId_;
};

class SrtListenerOutput : public SrtOutputBase {
 public:
  SrtListenerOutput(std::string target, SRTSOCKET listener, int epoll)
      : SrtOutputBase(std::move(target)), listener_(listener), epoll_(epoll) {
    thread_ = std::thread([this] { runGuarded("ep-out-listen", [&] { acceptLoop(); }); });
  }
  ~SrtListenerOutput() override {
    stop();
    srt_close(listener_);
  }
  std::string state() const override { return connected() ? "connected" : "listening"; }

 private:
  void acceptLoop() {
    const int epoll = epoll_;
    while (!stop_) {
      if (socketLost()) {
        LOG("-- OUTPUT " + target() + " receiver left");
        markAway();
        closeSocket();
      }
      SRTSOCKET ready[1];
      int n = 1;
      if (srt_epoll_wait(epoll, ready, &n, nullptr, nullptr, 50, nullptr, nullptr, nullptr, nullptr) < 1) {
        if (srt_getlasterror(nullptr) != SRT_ETIMEOUT) pause(stop_, 50);
        continue;
      }
      SRTSOCKET sock = srt_accept(listener_, nullptr, nullptr);
      if (sock == SRT_INVALID_SOCK) continue;
      bool yes = true;
      srt_setsockopt(sock, 0, SRTO_SNDSYN, &yes, sizeof yes);
      prepare(sock);
      // The latest receiver takes over: a production system that restarted comes back at once.
      closeSocket();
      setSocket(sock);
      LOG("-- OUTPUT " + target() + " receiver connected" + backAfter());
    }
    srt_epoll_release(epoll);
  }

  SRTSOCKET listener_;
  int epoll_;  // released by the accept loop
};

}  // namespace

std::unique_ptr<StreamOutput> openOutput(const std::string& target, std::string& error, bool append) {
  if (target == "-") return std::make_unique<FileOutput>(target, stdout, false);
  std::string host;
  int port = 0;
  bool udp = startsWith(target, "udp://");
  bool srt = startsWith(target, "srt://");
  if (!udp && !srt) {
    FILE* f = std::fopen(target.c_str(), append ? "ab" : "wb");
    if (!f) {
      error = "cannot open " + target;
      return nullptr;
    }
    return std::make_unique<FileOutput>(target, f, true);
  }
  if (!parseHostPort(target, udp ? "udp://" : "srt://", host, port)) {
    error = "bad output address " + target;
    return nullptr;
  }
  std::string mode = queryValue(target, "mode");
  bool listener = srt && mode == "listener";
  if (srt && !mode.empty() && mode != "listener" && mode != "caller") {
    error = "output mode must be caller or listener: " + target;
    return nullptr;
  }
  sockaddr_in to;
  if (!ipv4Address(host.empty() && listener ? "0.0.0.0" : host, static_cast<uint16_t>(port), to)) {
    error = "output host must be an IPv4 address: " + host;
    return nullptr;
  }
  if (udp) {
    net::Socket fd = net::openSocket(AF_INET, SOCK_DGRAM);
    if (fd == net::kNoSocket) {
      error = "cannot open a socket for " + target;
      return nullptr;
    }
    return std::make_unique<UdpOutput>(target, fd, to);
  }
  if (!listener) return std::make_unique<SrtCallerOutput>(target, to, queryValue(target, "streamid"));
  SRTSOCKET sock = srt_create_socket();
  bool no = false;
  srt_setsockopt(sock, 0, SRTO_RCVSYN, &no, sizeof no);
  int idle = 2000;  // as the caller's sockets: a vanished receiver is given up after 2 s
  srt_setsockopt(sock, 0, SRTO_PEERIDLETIMEO, &idle, sizeof idle);  // inherited by accepted sockets
  // Watched before it listens: libsrt does not report a receiver that came before the watch began.
  int epoll = srt_epoll_create();
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(epoll, sock, &events);
  if (srt_bind(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR || srt_listen(sock, 4) == SRT_ERROR) {
    error = "cannot listen for the output on " + target + ": " + srt_getlasterror_str();
    srt_epoll_release(epoll);
    srt_close(sock);
    return nullptr;
  }
  return std::make_unique<SrtListenerOutput>(target, sock, epoll);
}
