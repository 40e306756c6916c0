// The far bonding endpoint: takes the agent's links and hands the stream on.
#include <srt/srt.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/utils.h"
#include "endpoint/endpoint.h"
#include "stream/srtutils.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: dedavazavidor-endpoint --port N [--output -|FILE|udp://host:port|srt://host:port]\n"
               "                              [--latency-ms N] [--playback-source SRC] [--playback-bitrate KBPS]\n");
}
}  // namespace

int main(int argc, char** argv) {
  logToStderr();  // standard output may carry the stream
  EndpointOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [&](int& out) {
      std::string text = value();
      if (!parseDecimal(text, out)) {
        std::fprintf(stderr, "bad number for %s: \"%s\"\n", arg.c_str(), text.c_str());
        std::exit(2);
      }
    };
    if (arg == "--port")
      number(options.port);
    else if (arg == "--output")
      options.output = value();
    else if (arg == "--latency-ms")
      number(options.latencyMs);
    else if (arg == "--playback-source")
      options.playbackSource = value();
    else if (arg == "--playback-bitrate")
      number(options.playbackBitrateKbps);
    else {
      usage();
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // INT and TERM are taken by one thread with sigwait, so stopping runs outside a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  initSrtLogging();
  Endpoint endpoint(options);
  std::thread([&endpoint, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    endpoint.stop();
  }).detach();  // lives until a signal or the end of the process
  return endpoint.run() ? 0 : 1;
}
