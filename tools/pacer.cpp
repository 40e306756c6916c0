// Copies standard input at a steady bitrate, in 1316-byte pieces, so a file or a pipe can stand in
// for a live source in tests. To standard output, or as a live SRT caller that also delivers the
// last, shorter piece and stays connected until the listener has taken everything.
// Usage: dedavazavidor-pacer KBIT_PER_S|0 [srt://IPV4:PORT[?streamid=ID]]   (0: no pacing)
#include <arpa/inet.h>
#include <srt/srt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "stream/srturl.h"

namespace {

SRTSOCKET connectSrt(const std::string& uri) {
  std::string host;
  int port = 0;
  if (!parseHostPort(uri, "srt://", host, port)) return SRT_INVALID_SOCK;
  std::string streamId;
  size_t q = uri.find('?');
  if (q != std::string::npos && uri.compare(q + 1, 9, "streamid=") == 0) streamId = uri.substr(q + 10);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return SRT_INVALID_SOCK;
  SRTSOCKET s = srt_create_socket();
  if (!streamId.empty()) srt_setsockopt(s, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
    std::fprintf(stderr, "connect %s: %s\n", uri.c_str(), srt_getlasterror_str());
    srt_close(s);
    return SRT_INVALID_SOCK;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::atoi(argv[1]) < 0) {
    std::fprintf(stderr, "usage: dedavazavidor-pacer KBIT_PER_S|0 [srt://IPV4:PORT[?streamid=ID]] < in\n");
    return 2;
  }
  const double bytesPerSecond = std::atof(argv[1]) * 1000.0 / 8.0;
  SRTSOCKET srt = SRT_INVALID_SOCK;
  if (argc == 3 && (srt = connectSrt(argv[2])) == SRT_INVALID_SOCK) return 1;
  char buf[1316];
  size_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    if (srt != SRT_INVALID_SOCK) {
      if (srt_sendmsg2(srt, buf, static_cast<int>(n), nullptr) == SRT_ERROR) return 1;
    } else {
      if (std::fwrite(buf, 1, n, stdout) != n) return 1;
      std::fflush(stdout);
    }
    total += n;
    if (bytesPerSecond > 0)
      std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(total) / bytesPerSecond));
  }
  if (srt != SRT_INVALID_SOCK) {
    // The listener holds data back for its latency; closing early would lose that tail.
    for (int i = 0; i < 300; ++i) {
      SRT_TRACEBSTATS st{};
      if (srt_bstats(srt, &st, 0) != 0 || st.pktSndBuf == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    srt_close(srt);
  }
  return 0;
}
