// Replays real capacity: a UDP relay for one uplink whose two directions each serve a drop-tail
// queue only at the delivery opportunities of a capacity trace (tracelink.h), then hold for the
// one-way delay. Every flow through the relay shares its link, as the flows of one modem do. The
// trace starts (at its offset) with the first datagram through the relay.
// Also: the perfect scheduler over the sum of traces, and a UDP blaster and sink to check the relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tracelink.h"

namespace {

using tracelink::Trace;
using tracelink::TraceLink;

// What a datagram occupies on the link besides its payload: IPv4 and UDP headers.
constexpr size_t kHeaderBytes = 28;

// Set only by the SIGTERM and SIGINT handlers installed in main; the relay, blast and sink loops
// test it on each pass and finish, so the relay still prints its last statistics line.
volatile std::sig_atomic_t stopping = 0;

// Monotonic microseconds, so deadlines do not jump when the wall clock is changed; every timestamp
// handed to a TraceLink in relay mode comes from here.
int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool parseAddr(const std::string& text, sockaddr_in& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// Parsing is skipped when the file cannot be opened; either way the one message names the path and
// the reason, and the caller treats false as a usage failure.
bool loadTrace(const std::string& path, Trace& out) {
  std::ifstream in(path);
  std::string error;
  if (!in) error = "cannot open";
  if (error.empty() && Trace::parse(in, out, error)) return true;
  std::fprintf(stderr, "trace %s: %s\n", path.c_str(), error.c_str());
  return false;
}

// --name value options after the positional arguments.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;
  // An argument starting with "--" takes the following argument as its value, and a later repeat
  // of a name replaces the earlier value; false means a "--" option came last with no value.
  bool parse(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) == 0) {
        if (i + 1 >= argc) return false;
        named[a.substr(2)] = argv[++i];
      } else {
        positional.push_back(a);
      }
    }
    return true;
  }
  // Converts with atof, so a value that is not a number reads as 0 rather than as the fallback.
  double number(const std::string& name, double fallback) const {
    auto it = named.find(name);
    return it == named.end() ? fallback : std::atof(it->second.c_str());
  }
};

// Requests 8 MiB send and receive buffers without checking the result; non-blocking mode lets the
// drain loops read until recvfrom reports nothing left instead of blocking.
int bigSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// What the relay queues: the socket to send from, the destination, and the payload without
// headers.
struct Packet {
  int fd;
  sockaddr_in to;
  std::vector<char> data;
};

// Receives from clients and from the target, offers each datagram to the link for its direction,
// and sends what the link has carried once its release time has passed; a single thread does all
// of this around ppoll.
int relayMode(const Options& opt) {
  sockaddr_in listenAddr, target;
  Trace upTrace, downTrace;
  if (opt.positional.size() != 2 || !parseAddr(opt.positional[0], listenAddr) ||
      !parseAddr(opt.positional[1], target) || !opt.named.count("up") || !opt.named.count("down")) {
    std::fprintf(stderr,
                 "usage: traceshaper LISTEN_IPV4:PORT TARGET_IPV4:PORT --up TRACE --down TRACE [--delay-ms 20]\n"
                 "                   [--queue-bytes 250000] [--offset-ms 0] [--stats FILE]\n");
    return 2;
  }
  if (!loadTrace(opt.named.at("up"), upTrace) || !loadTrace(opt.named.at("down"), downTrace)) return 2;
  // Options are read as doubles, so for example --delay-ms 2.5 becomes 2500 us.
  const auto offsetMs = static_cast<int64_t>(opt.number("offset-ms", 0));
  const auto queueBytes = static_cast<size_t>(opt.number("queue-bytes", 250000));
  const auto delayUs = static_cast<int64_t>(opt.number("delay-ms", 20) * 1000);
  FILE* stats = stderr;
  if (opt.named.count("stats") && !(stats = std::fopen(opt.named.at("stats").c_str(), "w"))) {
    std::perror("stats");
    return 2;
  }
  // Each direction gets its own link over one trace, with the same offset, queue limit and delay,
  // so both run on the same timeline once started.
  TraceLink<Packet> up({&upTrace}, offsetMs, queueBytes, delayUs);
  TraceLink<Packet> down({&downTrace}, offsetMs, queueBytes, delayUs);

  int front = bigSocket();
  if (bind(front, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr) != 0) {
    std::perror("bind");
    return 1;
  }
  // One per client address and port; its own upstream socket gives the target a distinct source,
  // and replies arriving on that socket are mapped back to this client.
  struct Flow {
    sockaddr_in client;
    int upstream;
  };
  // Keyed by address and port in network byte order, exactly as recvfrom fills them.
  std::map<std::pair<uint32_t, uint16_t>, Flow> flows;
  std::vector<char> buf(65536);
  std::deque<TraceLink<Packet>::Delivered> upHeld, downHeld;  // carried, waiting out the delay
  std::printf("traceshaper ready\n");
  std::fflush(stdout);

  int64_t nextStatsUs = 0;
  TraceLink<Packet>::Counters lastUp, lastDown;
  // The counters are cumulative, so each line prints the difference from the previous snapshot and
  // then stores a new one.
  auto printStats = [&](int64_t second) {
    auto& u = up.counters();
    auto& d = down.counters();
    std::fprintf(stats,
                 "t %lld up in %llu out %llu drop %llu unused %llu down in %llu out %llu drop %llu unused %llu\n",
                 static_cast<long long>(second), static_cast<unsigned long long>(u.bytesIn - lastUp.bytesIn),
                 static_cast<unsigned long long>(u.bytesDelivered - lastUp.bytesDelivered),
                 static_cast<unsigned long long>(u.bytesDropped - lastUp.bytesDropped),
                 static_cast<unsigned long long>(u.bytesUnused - lastUp.bytesUnused),
                 static_cast<unsigned long long>(d.bytesIn - lastDown.bytesIn),
                 static_cast<unsigned long long>(d.bytesDelivered - lastDown.bytesDelivered),
                 static_cast<unsigned long long>(d.bytesDropped - lastDown.bytesDropped),
                 static_cast<unsigned long long>(d.bytesUnused - lastDown.bytesUnused));
    std::fflush(stats);
    lastUp = u;
    lastDown = d;
  };
  int64_t startUs = 0;

  while (!stopping) {
    int64_t now = nowUs();
    // Per direction: advance the link to now, move everything it has carried into the held queue,
    // then send held packets whose release time has come. Only the front is tested, so a held
    // packet waits behind those ahead of it.
    for (auto [link, held] : {std::make_pair(&up, &upHeld), std::make_pair(&down, &downHeld)}) {
      link->advance(now);
      while (!link->delivered().empty()) {
        held->push_back(std::move(link->delivered().front()));
        link->delivered().pop_front();
      }
      while (!held->empty() && held->front().releaseUs <= now) {
        Packet& p = held->front().item;
        // A failed send is not retried; the packet is gone.
        sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
        held->pop_front();
      }
    }
    // The first line comes one second after start and is labelled t 1, since nextStatsUs starts at
    // startUs plus one second.
    if (startUs && now >= nextStatsUs) {
      printStats((nextStatsUs - startUs) / 1000000);
      nextStatsUs += 1000000;
    }

    // Wake for the next opportunity only when something waits for it: at 12 Mbit/s that is every
    // millisecond, finer than poll's timeout, so ppoll with its nanoseconds.
    int64_t next = now + 100000;
    // Without any pending event the loop still wakes at least every 100 ms to check stopping.
    if (startUs) next = std::min(next, nextStatsUs);
    if (!up.queueEmpty()) next = std::min(next, up.nextOpportunityUs());
    if (!down.queueEmpty()) next = std::min(next, down.nextOpportunityUs());
    if (!upHeld.empty()) next = std::min(next, upHeld.front().releaseUs);
    if (!downHeld.empty()) next = std::min(next, downHeld.front().releaseUs);
    // Rebuilt each pass because flows can grow; owners is parallel to fds, with nullptr for the
    // listening socket at index 0.
    std::vector<pollfd> fds{{front, POLLIN, 0}};
    std::vector<Flow*> owners{nullptr};
    for (auto& [key, flow] : flows) {
      fds.push_back({flow.upstream, POLLIN, 0});
      owners.push_back(&flow);
    }
    // The time is read again because sending may have taken a while; a deadline already past gives
    // a zero wait.
    int64_t waitUs = std::max<int64_t>(0, next - nowUs());
    // For example a wait of 1500 us becomes 0 seconds and 1500000 nanoseconds.
    timespec timeout{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000) * 1000};
    // A timeout, or an error such as a signal interrupting the wait, goes back to the top, where
    // stopping and the links are checked.
    if (ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Reads until the non-blocking socket reports an error, normally nothing left to read, so a
      // burst is taken in one wake.
      while (true) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        int64_t at = nowUs();
        if (!startUs) {
          // Both directions start together, with the first datagram either way.
          startUs = at;
          nextStatsUs = at + 1000000;
          up.start(at);
          down.start(at);
        }
        std::vector<char> data(buf.data(), buf.data() + n);
        // The link charges payload plus IPv4 and UDP headers: a 1316-byte payload takes 1344 bytes
        // of the trace.
        size_t onLink = static_cast<size_t>(n) + kHeaderBytes;
        // Client traffic creates its flow on first contact and goes to the target from that flow's
        // own socket.
        if (i == 0) {
          auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
          auto it = flows.find(key);
          if (it == flows.end()) it = flows.emplace(key, Flow{from, bigSocket()}).first;
          up.offer({it->second.upstream, target, std::move(data)}, onLink, at);
        } else {
          // A reply on a flow's socket returns to that flow's client from the listening socket, so
          // the client sees it come from the address it sent to.
          down.offer({front, owners[i]->client, std::move(data)}, onLink, at);
        }
      }
    }
  }
  // The final line covers the partial second since the last one; its label is truncated to whole
  // seconds.
  if (startUs) printStats((nowUs() - startUs) / 1000000);
  for (auto& [key, flow] : flows) close(flow.upstream);
  close(front);
  if (stats != stderr) std::fclose(stats);
  return 0;
}

// The perfect scheduler: a constant stream into one FIFO served by the sum of the traces (all
// capacity used, capacity that finds nothing queued lost). Prints its queueing delay.
int idealMode(const Options& opt) {
  // Every positional argument is a trace; their opportunities are pooled into one link.
  std::vector<Trace> traces(opt.positional.size());
  if (traces.empty() || !opt.named.count("rate-kbps")) {
    std::fprintf(stderr,
                 "usage: traceshaper ideal --rate-kbps KBPS [--seconds 40] [--offset-ms 0] [--packet-bytes 1316]\n"
                 "                   [--wait-ms 1000] TRACE...\n");
    return 2;
  }
  for (size_t i = 0; i < traces.size(); ++i)
    if (!loadTrace(opt.positional[i], traces[i])) return 2;
  std::vector<const Trace*> sum;
  for (const Trace& t : traces) sum.push_back(&t);
  const double kbps = opt.number("rate-kbps", 0);
  const double seconds = opt.number("seconds", 40);
  const auto offsetMs = static_cast<int64_t>(opt.number("offset-ms", 0));
  const auto packet = static_cast<size_t>(opt.number("packet-bytes", 1316));
  const double waitMs = opt.number("wait-ms", 1000);
  if (kbps <= 0 || seconds <= 0 || packet == 0) return 2;

  // An unbounded queue never drops and zero delay makes releaseUs the delivery time, so releaseUs
  // minus the stored arrival time is purely queueing delay. Time here is simulated, starting at 0.
  TraceLink<int64_t> link(sum, offsetMs, SIZE_MAX, 0);
  link.start(0);
  std::vector<double> delays;
  auto collect = [&] {
    for (auto& d : link.delivered()) delays.push_back(static_cast<double>(d.releaseUs - d.item) / 1000);
    link.delivered().clear();
  };
  // Microseconds between packets; for example 1316 bytes at 1000 kbps gives 10528 us.
  const double gapUs = static_cast<double>(packet) * 8 * 1000 / kbps;
  const auto endUs = static_cast<int64_t>(seconds * 1e6);
  uint64_t packets = 0;
  // Each send time is derived from the packet count times the gap, so rounding to whole
  // microseconds does not accumulate.
  for (int64_t at = 0; at < endUs; at = static_cast<int64_t>(static_cast<double>(++packets) * gapUs)) {
    // The packet's own arrival time is its item; no header bytes are added in this mode.
    link.offer(at, packet, at);
    collect();
  }
  // Every trace has an opportunity per period, so the queue empties.
  for (int64_t at = endUs; !link.queueEmpty(); at += 1000000) link.advance(at);
  collect();
  std::vector<double> sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  // Rounds the rank down: with 101 delays, q 0.99 picks index 99.
  auto pct = [&](double q) {
    return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
  };
  // A packet counts as late when its queueing delay exceeds --wait-ms.
  size_t late = static_cast<size_t>(std::count_if(sorted.begin(), sorted.end(), [&](double d) { return d > waitMs; }));
  int64_t opportunities = 0;
  // countBetween is in milliseconds, so the offered span runs from the offset to the offset plus
  // the run length; opportunities times their bytes, in bits per millisecond, is kbps.
  for (const Trace& t : traces) opportunities += t.countBetween(offsetMs, offsetMs + endUs / 1000);
  std::printf(
      "ideal packets %zu capacity_kbps %.0f p50_ms %.1f p99_ms %.1f worst_ms %.1f late %zu\n", delays.size(),
      static_cast<double>(opportunities) * tracelink::kOpportunityBytes * 8 / (static_cast<double>(endUs) / 1000),
      pct(0.5), pct(0.99), sorted.empty() ? 0.0 : sorted.back(), late);
  return 0;
}

// Paced UDP at a set rate, to saturate a relay.
int blastMode(const Options& opt) {
  sockaddr_in to;
  if (opt.positional.size() != 1 || !parseAddr(opt.positional[0], to) || !opt.named.count("rate-kbps")) {
    std::fprintf(stderr, "usage: traceshaper blast TARGET_IPV4:PORT --rate-kbps KBPS [--seconds 10] [--bytes 1316]\n");
    return 2;
  }
  const double kbps = opt.number("rate-kbps", 0);
  const auto bytes = static_cast<size_t>(opt.number("bytes", 1316));
  const auto endUs = nowUs() + static_cast<int64_t>(opt.number("seconds", 10) * 1e6);
  if (kbps <= 0 || bytes == 0 || bytes > 65000) return 2;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<char> payload(bytes, 0x47);
  // For example 1316 bytes at 1000 kbps is 10528 bits, a gap of 10.528 ms; the rate counts payload
  // only.
  const auto gap = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(bytes) * 8 * 1e6 / kbps));
  auto next = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  while (!stopping && nowUs() < endUs) {
    // Sleeping to an absolute schedule means a late wake sends the following packets sooner,
    // keeping the long-run rate.
    std::this_thread::sleep_until(next);
    if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
    next += gap;
  }
  close(fd);
  std::printf("blast sent %llu\n", static_cast<unsigned long long>(sent));
  return 0;
}

// Counts what arrives in the first SECONDS after the first datagram, as link bytes (headers
// included, as the relay counts them), and ends when that window is over (a trace's outage of
// seconds is no end).
int sinkMode(const Options& opt) {
  if (opt.positional.size() != 1) {
    std::fprintf(stderr, "usage: traceshaper sink PORT [--seconds 10]\n");
    return 2;
  }
  const auto windowUs = static_cast<int64_t>(opt.number("seconds", 10) * 1e6);
  int fd = bigSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(opt.positional[0].c_str())));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("sink listening\n");
  std::fflush(stdout);
  std::vector<char> buf(65536);
  int64_t first = 0;
  uint64_t bytes = 0, datagrams = 0;
  // The window opens with the first datagram; before that the loop waits in two-minute polls.
  while (!stopping && (!first || nowUs() - first < windowUs)) {
    pollfd p{fd, POLLIN, 0};
    // One millisecond is added so truncating to milliseconds does not wake before the window ends.
    int timeoutMs = first ? static_cast<int>((first + windowUs - nowUs()) / 1000) + 1 : 120000;
    // Gives up on a poll error, or when two minutes pass before anything arrives.
    if (poll(&p, 1, timeoutMs) < 0 || (!first && !(p.revents & POLLIN))) break;
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), 0)) >= 0) {
      int64_t at = nowUs();
      if (!first) first = at;
      // A datagram read after the window closes ends the read and is not counted.
      if (at - first >= windowUs) break;
      bytes += static_cast<uint64_t>(n) + kHeaderBytes;
      ++datagrams;
    }
  }
  close(fd);
  std::printf("sink datagrams %llu kbps %.0f\n", static_cast<unsigned long long>(datagrams),
              static_cast<double>(bytes) * 8 * 1000 / static_cast<double>(windowUs));
  return 0;
}

// What a trace carries from an offset, as the relay would, headers included.
int capacityMode(const Options& opt) {
  Trace t;
  if (opt.positional.size() != 1 || !loadTrace(opt.positional[0], t)) {
    std::fprintf(stderr, "usage: traceshaper capacity TRACE [--offset-ms 0] [--seconds 10]\n");
    return 2;
  }
  const auto offsetMs = static_cast<int64_t>(opt.number("offset-ms", 0));
  // The window in milliseconds, the unit countBetween takes.
  const auto ms = static_cast<int64_t>(opt.number("seconds", 10) * 1000);
  std::printf("capacity file_kbps %.0f window_kbps %.0f\n", t.meanKbps(),
              static_cast<double>(t.countBetween(offsetMs, offsetMs + ms)) * tracelink::kOpportunityBytes * 8 /
                  static_cast<double>(ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });
  std::string mode = argc > 1 ? argv[1] : "";
  Options opt;
  // Relay mode has no keyword, so its options start at argv[1]; the subcommands skip their own
  // name.
  bool sub = mode == "ideal" || mode == "blast" || mode == "sink" || mode == "capacity";
  if (!opt.parse(argc, argv, sub ? 2 : 1)) {
    std::fprintf(stderr, "an option without its value\n");
    return 2;
  }
  if (mode == "ideal") return idealMode(opt);
  if (mode == "blast") return blastMode(opt);
  if (mode == "sink") return sinkMode(opt);
  if (mode == "capacity") return capacityMode(opt);
  // Any other first argument, including none, is taken as the relay's listen address.
  return relayMode(opt);
}
