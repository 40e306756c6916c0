// Measures a stream end to end: `send` plays numbered, timestamped 1316-byte payloads into an SRT
// listener (or as UDP datagrams) at set rates; `recv` takes them from UDP, `recv-srt` as an SRT caller
// (a talkback caller of the agent), and prints what was lost, the longest stall, the time spent in
// stalls over 200 ms and the delay. Both sides read the same wall clock (namespaces of one machine).
// Usage: linkprobe send KBPS:SECONDS[,KBPS:SECONDS...] srt://IPV4:PORT[?streamid=ID]|udp://IPV4:PORT
//        linkprobe recv PORT IDLE_SECONDS
//        linkprobe recv-srt srt://IPV4:PORT[?streamid=ID] IDLE_SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kPayload = 1316;
constexpr uint32_t kMagic = 0x504c5644;  // "DVLP"

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int sendMode(const std::string& schedule, const std::string& uri) {
  std::vector<std::pair<double, double>> steps;  // kbit/s, seconds
  size_t pos = 0;
  while (pos < schedule.size()) {
    size_t end = schedule.find(',', pos);
    std::string step = schedule.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t colon = step.find(':');
    if (colon == std::string::npos) return 2;
    steps.push_back({std::atof(step.c_str()), std::atof(step.c_str() + colon + 1)});
    pos = end == std::string::npos ? schedule.size() : end + 1;
  }
  const bool udp = uri.compare(0, 6, "udp://") == 0;
  std::string rest = uri.substr(6), streamId;
  size_t q = rest.find("?streamid=");
  if (q != std::string::npos) {
    streamId = rest.substr(q + 10);
    rest = rest.substr(0, q);
  }
  size_t colon = rest.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(rest.c_str() + colon + 1)));
  inet_pton(AF_INET, rest.substr(0, colon).c_str(), &to.sin_addr);
  srt_startup();
  int fd = udp ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
  SRTSOCKET s = udp ? SRT_INVALID_SOCK : srt_create_socket();
  if (!udp) srt_setsockopt(s, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
  if (!udp && srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
    std::fprintf(stderr, "connect: %s\n", srt_getlasterror_str());
    return 1;
  }
  char payload[kPayload];
  std::memset(payload, 0x47, sizeof payload);
  uint64_t seq = 0;
  auto next = std::chrono::steady_clock::now();
  for (size_t step = 0; step < steps.size(); ++step) {
    auto [kbps, seconds] = steps[step];
    auto gap = std::chrono::nanoseconds(static_cast<int64_t>(kPayload * 8 * 1e6 / kbps));
    auto stepEnd = next + std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    // The last step is rounded up to whole chunks of eight, so no tail waits for the caller to leave.
    bool lastStep = step + 1 == steps.size();
    while (next < stepEnd || (lastStep && seq % 8 != 0)) {
      std::this_thread::sleep_until(next);
      int64_t now = wallNs();
      std::memcpy(payload, &kMagic, 4);
      std::memcpy(payload + 4, &seq, 8);
      std::memcpy(payload + 12, &now, 8);
      if (udp) {
        sendto(fd, payload, kPayload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      } else if (srt_sendmsg2(s, payload, kPayload, nullptr) < 0) {
        std::fprintf(stderr, "send: %s\n", srt_getlasterror_str());
        return 1;
      }
      ++seq;
      next += gap;
    }
  }
  // The listener delivers what it holds after its latency; stay until then.
  if (!udp) std::this_thread::sleep_for(std::chrono::seconds(2));
  if (udp)
    close(fd);
  else
    srt_close(s);
  std::printf("sent %llu\n", static_cast<unsigned long long>(seq));
  return 0;
}

// What a receiver saw of the payloads, and its report.
class Meter {
 public:
  Meter() {
    // LINKPROBE_TRACE=FILE: one line per payload, "seq delay_ms", for a closer look.
    if (const char* path = std::getenv("LINKPROBE_TRACE")) trace_ = std::fopen(path, "w");
  }
  bool started() const { return last_ != 0; }
  // A read of `n` bytes at wall time `now`.
  void read(const char* buf, ssize_t n, int64_t now) {
    for (ssize_t off = 0; off + kPayload <= n; off += kPayload) {
      uint32_t magic;
      uint64_t seq;
      int64_t sent;
      std::memcpy(&magic, buf + off, 4);
      std::memcpy(&seq, buf + off + 4, 8);
      std::memcpy(&sent, buf + off + 12, 8);
      if (magic != kMagic) {
        ++foreign_;
        continue;
      }
      if (!seen_.insert(seq).second) {
        ++duplicates_;
        continue;
      }
      maxSeq_ = std::max(maxSeq_, seq);
      if (seq == 0) firstSent_ = sent;
      double delayMs = static_cast<double>(now - sent) / 1e6;
      // After the first two seconds: the start-up is not what is measured.
      if (firstSent_ && sent - firstSent_ > 2000000000) delays_.push_back(delayMs);
      if (trace_) std::fprintf(trace_, "%llu %.1f\n", static_cast<unsigned long long>(seq), delayMs);
    }
    if (last_ && now - last_ > 200000000) stalledNs_ += now - last_;
    if (last_ && now - last_ > longestStall_) {
      longestStall_ = now - last_;
      stallAtNs_ = now;
    }
    last_ = now;
  }
  void report() {
    if (trace_) std::fclose(trace_);
    std::sort(delays_.begin(), delays_.end());
    auto pct = [&](double q) {
      return delays_.empty() ? 0.0 : delays_[static_cast<size_t>(q * static_cast<double>(delays_.size() - 1))];
    };
    // The send time of the last missing number tells when losses stopped.
    uint64_t lastMissing = UINT64_MAX;
    for (uint64_t k = maxSeq_ + 1; k-- > 0;)
      if (!seen_.count(k)) {
        lastMissing = k;
        break;
      }
    std::printf(
        "received %zu max_seq %llu duplicates %llu foreign %llu stall_ms %.0f p50_ms %.0f p99_ms %.0f max_ms %.0f "
        "last_missing %lld stall_at_ms %lld stalled_ms %.0f\n",
        seen_.size(), static_cast<unsigned long long>(maxSeq_), static_cast<unsigned long long>(duplicates_),
        static_cast<unsigned long long>(foreign_), static_cast<double>(longestStall_) / 1e6, pct(0.5), pct(0.99),
        delays_.empty() ? 0.0 : delays_.back(), lastMissing == UINT64_MAX ? -1LL : static_cast<long long>(lastMissing),
        static_cast<long long>(stallAtNs_ / 1000000), static_cast<double>(stalledNs_) / 1e6);
  }

 private:
  FILE* trace_ = nullptr;
  std::unordered_set<uint64_t> seen_;
  std::vector<double> delays_;
  int64_t firstSent_ = 0;
  uint64_t duplicates_ = 0, foreign_ = 0, maxSeq_ = 0;
  int64_t last_ = 0, longestStall_ = 0, stallAtNs_ = 0;
  int64_t stalledNs_ = 0;  // the output's gaps over 200 ms, added up: what a viewer sees frozen
};

int recvMode(int port, int idleSeconds) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  Meter meter;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int timeoutMs = meter.started() ? idleSeconds * 1000 : 120000;
    if (poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    meter.read(buf, n, wallNs());
  }
  meter.report();
  return 0;
}

// Calls an SRT listener (the agent's, with a talkback stream id) and measures what it plays.
int recvSrtMode(const std::string& uri, int idleSeconds) {
  std::string rest = uri.substr(6), streamId;
  size_t q = rest.find("?streamid=");
  if (q != std::string::npos) {
    streamId = rest.substr(q + 10);
    rest = rest.substr(0, q);
    // As srt-live-transmit takes it: %23 is '#'.
    for (size_t at; (at = streamId.find("%23")) != std::string::npos;) streamId.replace(at, 3, "#");
  }
  size_t colon = rest.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(rest.c_str() + colon + 1)));
  inet_pton(AF_INET, rest.substr(0, colon).c_str(), &to.sin_addr);
  srt_startup();
  SRTSOCKET s = srt_create_socket();
  srt_setsockopt(s, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
    std::fprintf(stderr, "connect: %s\n", srt_getlasterror_str());
    return 1;
  }
  int timeoutMs = 120000;
  srt_setsockopt(s, 0, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
  std::printf("connected\n");
  std::fflush(stdout);
  Meter meter;
  char buf[1500];
  bool shortened = false;
  while (true) {
    int n = srt_recvmsg(s, buf, sizeof buf);
    if (n <= 0) break;
    meter.read(buf, n, wallNs());
    if (!shortened) {
      timeoutMs = idleSeconds * 1000;
      srt_setsockopt(s, 0, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
      shortened = true;
    }
  }
  srt_close(s);
  meter.report();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) return sendMode(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "recv") == 0) return recvMode(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "recv-srt") == 0) return recvSrtMode(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: linkprobe send KBPS:SECONDS[,KBPS:SECONDS...] srt://IPV4:PORT[?streamid=ID]|udp://IPV4:PORT\n"
               "       linkprobe recv PORT IDLE_SECONDS\n"
               "       linkprobe recv-srt srt://IPV4:PORT[?streamid=ID] IDLE_SECONDS\n");
  return 2;
}
