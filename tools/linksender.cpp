// Sends numbered streams as the agent's bonded links do, for benchmarks and soak runs of the
// endpoint: N groups of L file-mode links each, every group paced at a bitrate, packets spread
// over its links as the agent does (fewest unacknowledged first). Or, with --cycles, connects and closes one link again
// and again. Usage: dedavazavidor-linksender --port P [--host IPV4] [--groups N] [--links L] [--kbps K]
//        [--seconds S] [--stream NAME] [--passphrase X] [--cycles C]
#include <arpa/inet.h>
#include <getopt.h>
#include <srt/srt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stream/plbpacket.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 9000;
  int groups = 1;
  int links = 3;
  int kbps = 8000;
  int seconds = 10;
  int cycles = 0;
  std::string stream = "bench";
  std::string passphrase;
};

SRTSOCKET openLink(const Options& o, const std::string& linkId) {
  SRTSOCKET s = srt_create_socket();
  int type = SRTT_FILE;
  srt_setsockopt(s, 0, SRTO_TRANSTYPE, &type, sizeof type);
  int payload = plb::kPacketSize;
  srt_setsockopt(s, 0, SRTO_PAYLOADSIZE, &payload, sizeof payload);
  srt_setsockopt(s, 0, SRTO_STREAMID, linkId.data(), static_cast<int>(linkId.size()));
  // As the agent opens its links.
  int mss = plb::kLinkMss;
  srt_setsockopt(s, 0, SRTO_MSS, &mss, sizeof mss);
  linger noLinger{0, 0};
  srt_setsockopt(s, 0, SRTO_LINGER, &noLinger, sizeof noLinger);
  if (!o.passphrase.empty())
    srt_setsockopt(s, 0, SRTO_PASSPHRASE, o.passphrase.data(), static_cast<int>(o.passphrase.size()));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &to.sin_addr);
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
    std::fprintf(stderr, "connect: %s\n", srt_getlasterror_str());
    srt_close(s);
    return SRT_INVALID_SOCK;
  }
  return s;
}

bool sendPacket(SRTSOCKET s, uint32_t number) {
  uint8_t packet[plb::kPacketSize] = {};
  plb::writeHeader(packet, number, 0);
  return sendAll(s, reinterpret_cast<char*>(packet), plb::kPacketSize) == plb::kPacketSize;
}

// Like the agent: the link holding the fewest unacknowledged packets takes the next one.
SRTSOCKET leastLoaded(const std::vector<SRTSOCKET>& links) {
  SRTSOCKET best = links[0];
  int fewest = -1;
  for (SRTSOCKET s : links) {
    SRT_TRACEBSTATS st{};
    if (srt_bstats(s, &st, 0) != 0) continue;
    if (fewest < 0 || st.pktSndBuf < fewest) {
      fewest = st.pktSndBuf;
      best = s;
    }
  }
  return best;
}

uint64_t runGroup(const Options& o, int index) {
  const std::string linkId = streamid::linkStreamId(o.stream + std::to_string(index), "g" + std::to_string(index));
  std::vector<SRTSOCKET> links;
  for (int l = 0; l < o.links; ++l) {
    SRTSOCKET s = openLink(o, linkId);
    if (s != SRT_INVALID_SOCK) links.push_back(s);
  }
  uint64_t sent = 0;
  if (!links.empty()) {
    const double packetsPerSecond = o.kbps * 1000.0 / 8.0 / plb::kPayloadSize;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t total = static_cast<uint64_t>(packetsPerSecond * o.seconds);
    for (uint64_t n = 1; n <= total; ++n) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(n) / packetsPerSecond));
      if (!sendPacket(leastLoaded(links), static_cast<uint32_t>(n))) break;
      ++sent;
    }
  }
  // No linger (as the agent): wait for the links to have everything acknowledged before closing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (SRTSOCKET s : links) {
    SRT_TRACEBSTATS st{};
    while (srt_bstats(s, &st, 0) == 0 && st.pktSndBuf > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Acknowledged is not yet read: give the receiver a moment before the close breaks the links.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (SRTSOCKET s : links) srt_close(s);
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  static const option longOptions[] = {
      {"host", required_argument, nullptr, 'H'},   {"port", required_argument, nullptr, 'p'},
      {"groups", required_argument, nullptr, 'g'}, {"links", required_argument, nullptr, 'l'},
      {"kbps", required_argument, nullptr, 'k'},   {"seconds", required_argument, nullptr, 's'},
      {"stream", required_argument, nullptr, 'n'}, {"passphrase", required_argument, nullptr, 'P'},
      {"cycles", required_argument, nullptr, 'c'}, {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'H':
        o.host = optarg;
        break;
      case 'p':
        o.port = std::atoi(optarg);
        break;
      case 'g':
        o.groups = std::atoi(optarg);
        break;
      case 'l':
        o.links = std::atoi(optarg);
        break;
      case 'k':
        o.kbps = std::atoi(optarg);
        break;
      case 's':
        o.seconds = std::atoi(optarg);
        break;
      case 'n':
        o.stream = optarg;
        break;
      case 'P':
        o.passphrase = optarg;
        break;
      case 'c':
        o.cycles = std::atoi(optarg);
        break;
      default:
        std::fprintf(stderr,
                     "usage: dedavazavidor-linksender --port P [--groups N] [--links L] [--kbps K] "
                     "[--seconds S] [--cycles C]\n");
        return 2;
    }
  }
  srt_startup();
  if (o.cycles > 0) {
    int failed = 0;
    for (int i = 0; i < o.cycles; ++i) {
      SRTSOCKET s = openLink(o, streamid::linkStreamId(o.stream, "cycle" + std::to_string(i)));
      if (s == SRT_INVALID_SOCK || !sendPacket(s, 1)) ++failed;
      if (s != SRT_INVALID_SOCK) srt_close(s);
    }
    std::printf("cycles %d failed %d\n", o.cycles, failed);
    srt_cleanup();
    return failed ? 1 : 0;
  }
  std::vector<std::thread> threads;
  std::atomic<uint64_t> sent{0};
  for (int g = 0; g < o.groups; ++g) threads.emplace_back([&, g] { sent += runGroup(o, g); });
  for (auto& t : threads) t.join();
  std::printf("sent %llu packets in %d groups\n", static_cast<unsigned long long>(sent.load()), o.groups);
  srt_cleanup();
  return 0;
}
