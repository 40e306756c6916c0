// A UDP relay that holds every datagram for a set delay with jitter, both ways, keeping order:
// what a real uplink adds that veth pairs do not. One upstream socket per client address.
// The path of a client from STALL_IPV4, if given, stalls for STALL_MS every EVERY_MS, both ways,
// holding what it carries, as a cellular link pauses: one swinging path beside steady ones.
// Usage: delayline LISTEN_IPV4:PORT TARGET_IPV4:PORT DELAY_MS JITTER_MS [STALL_IPV4 STALL_MS EVERY_MS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Splits at the last colon and reads the port with atoi, so a non-numeric port becomes 0; `out` is
// zeroed first, and the result is false only when there is no colon or the address is not dotted
// IPv4.
bool parse(const std::string& text, sockaddr_in& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// One datagram waiting on a Line: when it may leave, the socket it leaves from, where it goes, and
// its own copy of the bytes.
struct Held {
  Clock::time_point release;
  int fd;
  sockaddr_in to;
  std::vector<char> data;
};

// One direction of one flow: datagrams leave in the order they came.
struct Line {
  std::deque<Held> held;
  // The latest release handed out on this line; hold() never schedules a later datagram before it.
  Clock::time_point lastRelease{};
};

// Set by the signal handlers and checked once per loop turn, which lasts at most about 100 ms.
volatile std::sig_atomic_t stopping = 0;

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in listenAddr, target;
  in_addr slowFrom{};
  // EVERY_MS must be positive because hold() divides by it.
  if ((argc != 5 && argc != 8) || !parse(argv[1], listenAddr) || !parse(argv[2], target) ||
      (argc == 8 && (inet_pton(AF_INET, argv[5], &slowFrom) != 1 || std::atoi(argv[7]) <= 0))) {
    std::fprintf(
        stderr,
        "usage: delayline LISTEN_IPV4:PORT TARGET_IPV4:PORT DELAY_MS JITTER_MS [STALL_IPV4 STALL_MS EVERY_MS]\n");
    return 2;
  }
  // Without stall arguments, stallMs 0 and everyMs 1 make `into < stallMs` always false, so
  // nothing ever stalls.
  const int64_t stallMs = argc == 8 ? std::atoi(argv[6]) : 0;
  const int64_t everyMs = argc == 8 ? std::atoi(argv[7]) : 1;
  const auto started = Clock::now();
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });
  // DELAY_MS may be fractional: "2.5" becomes 2500 microseconds.
  const auto delay = std::chrono::microseconds(static_cast<int64_t>(std::atof(argv[3]) * 1000));
  const int64_t jitterUs = static_cast<int64_t>(std::atof(argv[4]) * 1000);
  // A fixed seed gives every run the same jitter sequence.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int64_t> spread(-jitterUs, jitterUs);

  int front = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(front, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr) != 0) {
    std::perror("bind");
    return 1;
  }
  struct Flow {
    sockaddr_in client;
    int upstream;
    Line out, back;
  };
  std::map<std::pair<uint32_t, uint16_t>, Flow> flows;
  std::vector<char> buf(65536);
  std::printf("delayline ready\n");
  std::fflush(stdout);

  auto hold = [&](Line& line, int fd, const sockaddr_in& to, const char* data, ssize_t n, bool slow) {
    auto now = Clock::now();
    if (slow) {
      // Within a stall, everything waits for its end.
      const int64_t into = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count() % everyMs;
      // With EVERY_MS 1000 and STALL_MS 300, a datagram arriving 1250 ms after start has into 250
      // and counts from 1300 ms, the stall's end; one arriving at 1400 ms is not moved.
      if (into < stallMs) now += std::chrono::milliseconds(stallMs - into);
    }
    auto release = now + delay + std::chrono::microseconds(spread(random));
    // Jitter could reorder: if the previous datagram leaves at 105 ms and this one draws 98 ms, it
    // waits until 105 ms instead.
    if (release < line.lastRelease) release = line.lastRelease;
    line.lastRelease = release;
    line.held.push_back({release, fd, to, std::vector<char>(data, data + n)});
  };

  while (!stopping) {
    // Rebuilt every turn because flows may have been added; owners[i] matches fds[i], and index 0
    // is the listening socket.
    std::vector<pollfd> fds{{front, POLLIN, 0}};
    std::vector<Flow*> owners{nullptr};
    // Each queue head is its line's earliest release, since releases never go down, so checking
    // only the heads finds the next due time.
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(100);
    for (auto& [key, flow] : flows) {
      fds.push_back({flow.upstream, POLLIN, 0});
      owners.push_back(&flow);
      for (Line* line : {&flow.out, &flow.back})
        if (!line->held.empty() && line->held.front().release < next) next = line->held.front().release;
    }
    auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // A release already due gives a negative wait, clamped to 0 so poll returns at once.
    poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, waitMs)));
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (i == 0) {
        auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
        auto it = flows.find(key);
        if (it == flows.end()) {
          // Each client gets its own upstream socket, so replies from the target can be told apart
          // and sent back to that client.
          Flow flow{from, socket(AF_INET, SOCK_DGRAM, 0), {}, {}};
          it = flows.emplace(key, std::move(flow)).first;
        }
        hold(it->second.out, it->second.upstream, target, buf.data(), n,
             it->second.client.sin_addr.s_addr == slowFrom.s_addr);
      } else {
        // The pointer stays valid even if flows were added earlier in this loop, because std::map
        // does not move its elements on insert.
        Flow& flow = *owners[i];
        hold(flow.back, front, flow.client, buf.data(), n, flow.client.sin_addr.s_addr == slowFrom.s_addr);
      }
    }
    auto now = Clock::now();
    for (auto& [key, flow] : flows)
      for (Line* line : {&flow.out, &flow.back})
        while (!line->held.empty() && line->held.front().release <= now) {
          Held& h = line->held.front();
          // The result is not checked: a failed send loses that datagram.
          sendto(h.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
          line->held.pop_front();
        }
  }
  for (auto& [key, flow] : flows) close(flow.upstream);
  close(front);
  return 0;
}
