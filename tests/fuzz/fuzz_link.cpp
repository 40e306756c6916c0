// libFuzzer harness: the endpoint's link input. Bytes and packets, as a caller could send them,
// over real SRT links on loopback into an Endpoint in this process; links opened and closed at
// will, in two groups. Whatever comes, the endpoint stays up and its status stays valid JSON.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "endpoint/endpoint.h"
#include "stream/plbpacket.h"
#include "stream/streamid.h"

namespace {

int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

constexpr int kLinks = 3;

struct Rig;
Rig& rig();

// The endpoint and the callers' links, alive for the whole run. libFuzzer ends the run with exit():
// the endpoint is stopped and its thread joined before libsrt's own teardown, which would otherwise
// wait for ever on the listener the endpoint still accepts on.
struct Rig {
  int port = freeUdpPort();
  Endpoint* endpoint = nullptr;
  std::thread runner;
  SRTSOCKET links[kLinks];
  uint32_t next = 1;  // the number the callers are at

  Rig() {
    srt_startup();
    srt_setloglevel(0);
    EndpointOptions options;
    options.port = port;
    options.outputs = {"/dev/null"};
    options.latencyMs = 20;
    endpoint = new Endpoint(options);
    runner = std::thread([this] { endpoint->run(); });
    for (SRTSOCKET& s : links) s = SRT_INVALID_SOCK;
    // Registered after libsrt's teardown, so it runs before it.
    std::atexit([] { rig().shutDown(); });
  }

  void shutDown() {
    for (SRTSOCKET& s : links)
      if (s != SRT_INVALID_SOCK) srt_close(s);
    endpoint->stop();
    if (runner.joinable()) runner.join();
  }

  // A caller's socket as the agent sets it up; sends give up after a while (a refused link).
  static SRTSOCKET callerSocket(const std::string& id) {
    SRTSOCKET s = srt_create_socket();
    int type = SRTT_FILE;
    srt_setsockopt(s, 0, SRTO_TRANSTYPE, &type, sizeof type);
    int payload = plb::kPacketSize;
    srt_setsockopt(s, 0, SRTO_PAYLOADSIZE, &payload, sizeof payload);
    int timeoutMs = 200;
    srt_setsockopt(s, 0, SRTO_SNDTIMEO, &timeoutMs, sizeof timeoutMs);
    srt_setsockopt(s, 0, SRTO_STREAMID, id.data(), static_cast<int>(id.size()));
    // Closed at once, without waiting for what it holds to arrive: a caller that goes away.
    linger none{0, 0};
    srt_setsockopt(s, 0, SRTO_LINGER, &none, sizeof none);
    return s;
  }

  SRTSOCKET link(int k) {
    if (links[k] != SRT_INVALID_SOCK && srt_getsockstate(links[k]) == SRTS_CONNECTED) return links[k];
    closeLink(k);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string id = streamid::linkStreamId("fuzz", k == 2 ? "g2" : "g1");
    // The endpoint starts listening on its own thread: the first links may have to wait for it.
    for (int attempt = 0; attempt < 50; ++attempt) {
      SRTSOCKET s = callerSocket(id);
      if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != SRT_ERROR) {
        links[k] = s;
        return s;
      }
      srt_close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return SRT_INVALID_SOCK;
  }

  void closeLink(int k) {
    if (links[k] != SRT_INVALID_SOCK) srt_close(links[k]);
    links[k] = SRT_INVALID_SOCK;
  }

  void send(int k, const uint8_t* data, size_t size) {
    SRTSOCKET s = link(k);
    if (s == SRT_INVALID_SOCK) return;
    size_t sent = 0;
    while (sent < size) {
      int n = srt_send(s, reinterpret_cast<const char*>(data) + sent, static_cast<int>(size - sent));
      if (n <= 0) {
        closeLink(k);  // refused by the endpoint, or stuck: the next use opens it again
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool empty() const { return pos >= size; }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  Input in{data, size};
  uint8_t packet[plb::kPacketSize];
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    uint8_t op = in.u8();
    int k = (op >> 2) % kLinks;
    switch (op & 3) {
      case 0: {  // raw bytes: a stream that need not be cut at packet boundaries
        size_t length = std::min<size_t>(in.u8() * 8u, in.size - in.pos);
        r.send(k, in.data + in.pos, length);
        in.pos += length;
        break;
      }
      case 1: {  // the next packets, a little out of order or repeated
        int8_t jitter = static_cast<int8_t>(in.u8());
        int count = 1 + in.u8() % 8;
        for (int i = 0; i < count; ++i) {
          uint32_t number = r.next + static_cast<uint32_t>(static_cast<int32_t>(jitter));
          plb::writeHeader(packet, number, 0);
          std::memset(packet + plb::kHeaderSize, op, plb::kPayloadSize);
          r.send(k, packet, sizeof packet);
          ++r.next;
        }
        break;
      }
      case 2: {  // one packet with any number at all
        uint32_t number = in.u32();
        plb::writeHeader(packet, number, static_cast<int64_t>(in.u32()));
        std::memset(packet + plb::kHeaderSize, op, plb::kPayloadSize);
        r.send(k, packet, sizeof packet);
        break;
      }
      default:  // a caller that goes away now and then; its link is opened again when next used
        if (op & 0x80) r.closeLink(k);
    }
  }
  // What the endpoint shows of whatever it received is a valid document.
  if (!nlohmann::json::accept(statusJson(r.endpoint->status()))) __builtin_trap();
  return 0;
}
