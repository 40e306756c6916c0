// The benchmark's anchor for bonded sending: what carrying a live stream costs with the links'
// socket options but nothing of ours on top. One live SRT listener relayed into ONE file-mode SRT
// link (payload size 1328, MSS 1052, 1328-byte packets with a 12-byte header handed over eight
// at a time, as a bonded link carries them), and a plain file-mode receiver that strips the
// headers again. With LINKS > 1 the chunks take turns over that many links, announced with a
// link stream id so the endpoint puts them together: what the links cost without the agent's
// scheduling and health on top.
// Usage: dedavazavidor-filerelay relay LIVE_PORT IPV4:PORT [LINKS]   (ends when its caller leaves)
//        dedavazavidor-filerelay sink PORT OUT_FILE                  (ends when its sender leaves)
#include <srt/srt.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream/srtutils.h"
#include "stream/streamid.h"

namespace {

constexpr int kHeader = 12;
constexpr int kPayload = 1316;
constexpr int kPacket = kHeader + kPayload;
constexpr int kPerSend = 8;

// The options of a bonded link that shape its traffic.
void linkOptions(SRTSOCKET s) {
  int fileMode = SRTT_FILE, payload = kPacket, mss = 1052;
  srt_setsockopt(s, 0, SRTO_TRANSTYPE, &fileMode, sizeof fileMode);
  srt_setsockopt(s, 0, SRTO_PAYLOADSIZE, &payload, sizeof payload);
  srt_setsockopt(s, 0, SRTO_MSS, &mss, sizeof mss);
  linger noLinger{0, 0};
  srt_setsockopt(s, 0, SRTO_LINGER, &noLinger, sizeof noLinger);
}

SRTSOCKET acceptOne(int port, bool fileMode) {
  SRTSOCKET l = srt_create_socket();
  if (fileMode) linkOptions(l);
  sockaddr_in any;
  ipv4Address("0.0.0.0", static_cast<uint16_t>(port), any);
  if (srt_bind(l, reinterpret_cast<sockaddr*>(&any), sizeof any) == SRT_ERROR || srt_listen(l, 1) == SRT_ERROR) {
    std::fprintf(stderr, "listen %d: %s\n", port, srt_getlasterror_str());
    return SRT_INVALID_SOCK;
  }
  std::printf("LISTEN %d\n", port);
  std::fflush(stdout);
  sockaddr_storage peer;
  int len = sizeof peer;
  SRTSOCKET s = srt_accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
  srt_close(l);
  return s;
}

int relay(int livePort, const std::string& target, int links) {
  size_t colon = target.rfind(':');
  sockaddr_in to;
  if (colon == std::string::npos ||
      !ipv4Address(target.substr(0, colon), static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)), to) ||
      links < 1 || links > 16) {
    std::fprintf(stderr, "bad target %s or link count %d\n", target.c_str(), links);
    return 2;
  }
  std::vector<SRTSOCKET> outs;
  const std::string linkId = streamid::linkStreamId("bench", std::to_string(getpid()));
  for (int i = 0; i < links; ++i) {
    SRTSOCKET out = srt_create_socket();
    linkOptions(out);
    if (links > 1) srt_setsockopt(out, 0, SRTO_STREAMID, linkId.data(), static_cast<int>(linkId.size()));
    if (srt_connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
      std::fprintf(stderr, "connect %s: %s\n", target.c_str(), srt_getlasterror_str());
      return 1;
    }
    outs.push_back(out);
  }
  size_t turn = 0;
  SRTSOCKET in = acceptOne(livePort, false);
  if (in == SRT_INVALID_SOCK) return 1;
  const auto start = std::chrono::steady_clock::now();
  char packets[kPacket * kPerSend];
  int full = 0;  // whole packets in `packets`
  char buf[1500];
  int pending = 0;  // payload bytes already in the next packet
  uint32_t number = 1;
  auto emit = [&](int payloadBytes) {
    char* packet = packets + full * kPacket;
    uint64_t ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>(number >> (8 * i));
    for (int i = 0; i < 8; ++i) packet[4 + i] = static_cast<char>(ms >> (8 * i));
    ++number;
    if (++full < kPerSend && payloadBytes == kPayload) return true;
    bool ok = sendAll(outs[turn++ % outs.size()], packets, (full - 1) * kPacket + kHeader + payloadBytes) != SRT_ERROR;
    full = 0;
    return ok;
  };
  while (true) {
    int n = srt_recvmsg(in, buf, sizeof buf);
    if (n <= 0) break;
    for (int at = 0; at < n;) {
      int take = std::min(n - at, kPayload - pending);
      std::memcpy(packets + full * kPacket + kHeader + pending, buf + at, static_cast<size_t>(take));
      pending += take;
      at += take;
      if (pending == kPayload) {
        if (!emit(kPayload)) return 1;
        pending = 0;
      }
    }
  }
  if (pending > 0 && !emit(pending)) return 1;
  if (full > 0 && sendAll(outs[turn % outs.size()], packets, full * kPacket) == SRT_ERROR) return 1;
  // Closing with data unacknowledged would lose the tail.
  for (SRTSOCKET out : outs) {
    for (int i = 0; i < 1000; ++i) {
      SRT_TRACEBSTATS st{};
      if (srt_bstats(out, &st, 0) != 0 || st.pktSndBuf == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  srt_close(in);
  for (SRTSOCKET out : outs) srt_close(out);
  return 0;
}

int sink(int port, const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  SRTSOCKET in = acceptOne(port, true);
  if (in == SRT_INVALID_SOCK) return 1;
  char buf[65536];
  long offset = 0;  // in the stream of packets
  while (true) {
    int n = srt_recv(in, buf, sizeof buf);
    if (n <= 0) break;
    for (int at = 0; at < n;) {
      int inPacket = static_cast<int>(offset % kPacket);
      int take = std::min(n - at, kPacket - inPacket);
      int skip = inPacket < kHeader ? std::min(take, kHeader - inPacket) : 0;
      std::fwrite(buf + at + skip, 1, static_cast<size_t>(take - skip), f);
      at += take;
      offset += take;
    }
    std::fflush(f);
  }
  std::fclose(f);
  srt_close(in);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  srt_startup();
  int rc = 2;
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "relay") == 0) {
    rc = relay(std::atoi(argv[2]), argv[3], argc == 5 ? std::atoi(argv[4]) : 1);
  } else if (argc == 4 && std::strcmp(argv[1], "sink") == 0) {
    rc = sink(std::atoi(argv[2]), argv[3]);
  } else {
    std::fprintf(stderr, "usage: dedavazavidor-filerelay relay LIVE_PORT IPV4:PORT [LINKS] | sink PORT OUT_FILE\n");
  }
  srt_cleanup();
  return rc;
}
