// Measures a stream end to end: `send` plays numbered, timestamped 1316-byte payloads into an SRT
// listener at set rates; `recv` takes them from UDP and prints what was lost, the longest stall, the
// time spent in stalls over 200 ms and the delay. Both sides read the same wall clock (namespaces of
// one machine).
// Usage: linkprobe send KBPS:SECONDS[,KBPS:SECONDS...] srt://IPV4:PORT[?streamid=ID]
//        linkprobe recv PORT IDLE_SECONDS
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
  SRTSOCKET s = srt_create_socket();
  srt_setsockopt(s, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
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
      if (srt_sendmsg2(s, payload, kPayload, nullptr) < 0) {
        std::fprintf(stderr, "send: %s\n", srt_getlasterror_str());
        return 1;
      }
      ++seq;
      next += gap;
    }
  }
  // The listener delivers what it holds after its latency; stay until then.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  srt_close(s);
  std::printf("sent %llu\n", static_cast<unsigned long long>(seq));
  return 0;
}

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
  // LINKPROBE_TRACE=FILE: one line per payload, "seq delay_ms", for a closer look.
  FILE* trace = std::getenv("LINKPROBE_TRACE") ? std::fopen(std::getenv("LINKPROBE_TRACE"), "w") : nullptr;
  std::unordered_set<uint64_t> seen;
  std::vector<double> delays;  // after the first two seconds: the start-up is not what is measured
  int64_t firstSent = 0;
  uint64_t duplicates = 0, foreign = 0, maxSeq = 0;
  int64_t last = 0, longestStall = 0, stallAtNs = 0;
  int64_t stalledNs = 0;  // the output's gaps over 200 ms, added up: what a viewer sees frozen
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int timeoutMs = last ? idleSeconds * 1000 : 120000;
    if (poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    int64_t now = wallNs();
    for (ssize_t off = 0; off + kPayload <= n; off += kPayload) {
      uint32_t magic;
      uint64_t seq;
      int64_t sent;
      std::memcpy(&magic, buf + off, 4);
      std::memcpy(&seq, buf + off + 4, 8);
      std::memcpy(&sent, buf + off + 12, 8);
      if (magic != kMagic) {
        ++foreign;
        continue;
      }
      if (!seen.insert(seq).second) {
        ++duplicates;
        continue;
      }
      maxSeq = std::max(maxSeq, seq);
      if (seq == 0) firstSent = sent;
      double delayMs = static_cast<double>(now - sent) / 1e6;
      if (firstSent && sent - firstSent > 2000000000) delays.push_back(delayMs);
      if (trace) std::fprintf(trace, "%llu %.1f\n", static_cast<unsigned long long>(seq), delayMs);
    }
    if (last && now - last > 200000000) stalledNs += now - last;
    if (last && now - last > longestStall) {
      longestStall = now - last;
      stallAtNs = now;
    }
    last = now;
  }
  if (trace) std::fclose(trace);
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double q) { return delays.empty() ? 0.0 : delays[static_cast<size_t>(q * (delays.size() - 1))]; };
  // The send time of the last missing number tells when losses stopped.
  uint64_t lastMissing = UINT64_MAX;
  for (uint64_t k = maxSeq + 1; k-- > 0;)
    if (!seen.count(k)) {
      lastMissing = k;
      break;
    }
  std::printf(
      "received %zu max_seq %llu duplicates %llu foreign %llu stall_ms %.0f p50_ms %.0f p99_ms %.0f max_ms %.0f "
      "last_missing %lld stall_at_ms %lld stalled_ms %.0f\n",
      seen.size(), static_cast<unsigned long long>(maxSeq), static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(foreign), static_cast<double>(longestStall) / 1e6, pct(0.5), pct(0.99),
      delays.empty() ? 0.0 : delays.back(), lastMissing == UINT64_MAX ? -1LL : static_cast<long long>(lastMissing),
      static_cast<long long>(stallAtNs / 1000000), static_cast<double>(stalledNs) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) return sendMode(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "recv") == 0) return recvMode(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: linkprobe send KBPS:SECONDS[,KBPS:SECONDS...] srt://IPV4:PORT[?streamid=ID]\n"
               "       linkprobe recv PORT IDLE_SECONDS\n");
  return 2;
}
