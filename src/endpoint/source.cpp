#include "endpoint/source.h"

#include <srt/srt.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/utils.h"
#include "endpoint/output.h"
#include "platform/net.h"
#include "stream/srtutils.h"

namespace {

class FileSource : public StreamSource {
 public:
  // Kilobits per second become bytes per second: 4000 kbps gives 4000 * 1000 / 8 = 500000 bytes/s.
  FileSource(FILE* f, int kbps) : file_(f), bytesPerSecond_(kbps * 1000.0 / 8.0) {}
  ~FileSource() override { std::fclose(file_); }
  bool read(uint8_t* out, int32_t n, const std::function<bool()>& stopped) override {
    if (stopped()) return false;
    int32_t got = 0;
    while (got < n) {
      size_t r = std::fread(out + got, 1, static_cast<size_t>(n - got), file_);
      if (r == 0) {
        // rewound_ is set by a rewind and cleared by the next data, so a zero read straight after
        // a rewind with nothing gathered means the file holds no bytes; a zero read at the end of
        // a non-empty file rewinds and keeps filling.
        if (rewound_ && got == 0) return false;  // an empty file
        std::rewind(file_);
        rewound_ = true;
        continue;
      }
      rewound_ = false;
      got += static_cast<int32_t>(r);
    }
    // Paced from the first read, not from when the source was opened, and from now again after a
    // pause (the group waits for its links): a burst of what fell due meanwhile would reach the
    // agent too late to be played.
    const auto now = std::chrono::steady_clock::now();
    // Restarts the schedule on the first read and whenever the reader has fallen more than kMaxLag
    // behind it.
    if (total_ == 0 || now - due() > kMaxLag) {
      start_ = now;
      total_ = 0;
    }
    total_ += static_cast<uint64_t>(n);
    // Sleeps until this many bytes are due: at 500000 bytes/s and 13160 bytes counted, due() is
    // start_ + 26.32 ms.
    std::this_thread::sleep_until(due());
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds kMaxLag{200};
  std::chrono::steady_clock::time_point due() const {
    return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(total_) / bytesPerSecond_));
  }

  FILE* file_;
  double bytesPerSecond_;
  bool rewound_ = false;
  uint64_t total_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Datagram or message sources: whatever arrives is cut into the requested sizes.
class AccumulatingSource : public StreamSource {
 public:
  bool read(uint8_t* out, int32_t n, const std::function<bool()>& stopped) override {
    // stopped() is asked once per receive round, and each round returns within about 100 ms, so a
    // stop is seen even when nothing arrives.
    while (static_cast<int32_t>(pending_.size()) < n) {
      if (stopped()) return false;
      uint8_t buf[2048];
      int r = receive(buf, sizeof buf);
      if (r == 0) continue;  // nothing within the poll time
      if (r < 0) return false;
      pending_.insert(pending_.end(), buf, buf + r);
    }
    // Only n bytes leave; the rest of a datagram waits in pending_, so one 1316-byte datagram
    // serves seven 188-byte reads.
    std::copy(pending_.begin(), pending_.begin() + n, out);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return true;
  }

 protected:
  // Bytes received, 0 when nothing came within about 100 ms, -1 when the source failed.
  virtual int receive(uint8_t* buf, int size) = 0;

 private:
  std::vector<uint8_t> pending_;
};

class UdpSource : public AccumulatingSource {
 public:
  explicit UdpSource(net::Socket fd) : fd_(fd) {}
  ~UdpSource() override { net::closeSocket(fd_); }

 protected:
  int receive(uint8_t* buf, int size) override {
    // A 100 ms wait keeps receive() within the poll time that read() relies on.
    if (!net::waitSocket(fd_, POLLIN, 100)) return 0;
    long long r = net::receiveBytes(fd_, buf, static_cast<size_t>(size));
    // A positive count passes through, 0 is treated like a timeout and any negative result as
    // failure.
    return r > 0 ? static_cast<int>(r) : (r == 0 ? 0 : -1);
  }

 private:
  net::Socket fd_;
};

class SrtSource : public AccumulatingSource {
 public:
  explicit SrtSource(SRTSOCKET s) : sock_(s) {
    int timeout = 100;
    // The 100 ms receive timeout makes srt_recv return SRT_EASYNCRCV when idle, which receive()
    // turns into 0.
    srt_setsockopt(sock_, 0, SRTO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~SrtSource() override { srt_close(sock_); }

 protected:
  int receive(uint8_t* buf, int size) override {
    int r = srt_recv(sock_, reinterpret_cast<char*>(buf), size);
    if (r < 0 && srt_getlasterror(nullptr) == SRT_EASYNCRCV) return 0;
    // A return of 0 from srt_recv is reported as failure, like any other error.
    return r > 0 ? r : -1;
  }

 private:
  SRTSOCKET sock_;
};

}  // namespace

std::unique_ptr<StreamSource> openSource(const std::string& where, int fileKbps, std::string& error) {
  bool udp = startsWith(where, "udp://");
  bool srt = startsWith(where, "srt://");
  if (!udp && !srt) {
    FILE* f = std::fopen(where.c_str(), "rb");
    if (!f) {
      error = "cannot open playback source " + where;
      return nullptr;
    }
    // A fileKbps of 0 or below paces the file at 4000 kbps.
    return std::make_unique<FileSource>(f, fileKbps > 0 ? fileKbps : 4000);
  }
  std::string host;
  int port = 0;
  if (!parseHostPort(where, udp ? "udp://" : "srt://", host, port)) {
    error = "bad playback source " + where;
    return nullptr;
  }
  sockaddr_in addr;
  // An empty host binds or connects to 0.0.0.0.
  if (!ipv4Address(host.empty() ? "0.0.0.0" : host, static_cast<uint16_t>(port), addr)) {
    error = "playback source host must be an IPv4 address: " + host;
    return nullptr;
  }
  if (udp) {
    net::Socket fd = net::openSocket(AF_INET, SOCK_DGRAM);
    if (fd == net::kNoSocket || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      net::closeSocket(fd);
      error = "cannot listen on " + where;
      return nullptr;
    }
    return std::make_unique<UdpSource>(fd);
  }
  SRTSOCKET s = srt_create_socket();
  // The SRT source is a caller: it connects to the given address rather than listening there.
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SRT_ERROR) {
    error = std::string("playback source connect failed: ") + srt_getlasterror_str();
    srt_close(s);
    return nullptr;
  }
  return std::make_unique<SrtSource>(s);
}
