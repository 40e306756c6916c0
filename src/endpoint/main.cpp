// The far bonding endpoint: takes the agent's links and hands the stream on.
#include <getopt.h>
#include <srt/srt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/guardedthread.h"
#include "core/log.h"
#include "core/utils.h"
#include "endpoint/endpoint.h"
#include "platform/system.h"
#include "stream/srtutils.h"
#include "version.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: dedavazavidor-endpoint [options]\n"
               "Receives the bonded links of DedavazaVidor agents, puts each stream back together and hands it on.\n"
               "\n"
               "  -p, --port N               SRT port the agents' links connect to (default 9000)\n"
               "  -o, --output TARGET        where the streams go (default -, standard output):\n"
               "                               FILE, udp://HOST:PORT, srt://HOST:PORT[?streamid=ID] (reconnects),\n"
               "                               srt://:PORT?mode=listener (the production side pulls);\n"
               "                               {stream} stands for the group's stream id, one output per stream;\n"
               "                               give it again for more outputs (each gets every stream)\n"
               "  -l, --latency-ms N         how long a missing packet is waited for (default 1000)\n"
               "      --playback-source SRC  what playback callers receive: FILE, udp://[HOST]:PORT, srt://HOST:PORT\n"
               "      --playback-bitrate K   pace of a FILE playback source in kbit/s (default 4000)\n"
               "      --return-duplicate-kbps K  a return stream below K kbit/s goes over two links always\n"
               "                             (default 1000; 0: only copies where a link is doubtful)\n"
               "      --http-port N          serve GET /status (JSON) and /metrics (Prometheus) on port N\n"
               "      --http-address ADDR    address of that server (default 127.0.0.1)\n"
               "      --passphrase TEXT      only links that know it get in (10 to 79 characters)\n"
               "      --passphrase-file PATH the passphrase from the first line of a file (kept out of the\n"
               "                               process list)\n"
               "      --pbkeylen N           key length with --passphrase: 16, 24 or 32 (default 16)\n"
               "      --max-groups N         groups at once, playback groups included (default 64)\n"
               "      --max-links N          links per group (default 16)\n"
               "      --log-level LEVEL      the least severe lines written: error, warning, info or debug\n"
               "                             (default debug: every line)\n"
               "  -h, --help                 this text\n"
               "  -V, --version              the version\n");
}

// The round trip refuses text that parses but does not print back the same once trimmed, such as
// "08", which reads as 8.
bool number(const char* option, const char* text, int& out) {
  if (!parseDecimal(text, out) || std::to_string(out) != trimText(text)) {
    std::fprintf(stderr, "dedavazavidor-endpoint: bad number for --%s: \"%s\"\n", option, text);
    return false;
  }
  return true;
}

// The first line of the file at `path`, without its line end; false when it cannot be read.
bool readFirstLine(const char* path, std::string& line) {
  // Binary mode keeps a Windows '\r', which is cut below. An empty file gives an empty line and
  // true; the length check of the caller then refuses it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, line);
  if (in.bad()) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Long-only option codes start at 256, so none can equal a short option's character.
enum {
  kPlaybackSource = 256,
  kPlaybackBitrate,
  kReturnDuplicate,
  kHttpPort,
  kHttpAddress,
  kPassphrase,
  kPassphraseFile,
  kPbkeylen,
  kMaxGroups,
  kMaxLinks,
  kLogLevel
};

// getopt_long needs the all-null entry at the end to find where the table stops.
const option kLongOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"output", required_argument, nullptr, 'o'},
    {"latency-ms", required_argument, nullptr, 'l'},
    {"playback-source", required_argument, nullptr, kPlaybackSource},
    {"playback-bitrate", required_argument, nullptr, kPlaybackBitrate},
    {"return-duplicate-kbps", required_argument, nullptr, kReturnDuplicate},
    {"http-port", required_argument, nullptr, kHttpPort},
    {"http-address", required_argument, nullptr, kHttpAddress},
    {"passphrase", required_argument, nullptr, kPassphrase},
    {"passphrase-file", required_argument, nullptr, kPassphraseFile},
    {"pbkeylen", required_argument, nullptr, kPbkeylen},
    {"max-groups", required_argument, nullptr, kMaxGroups},
    {"max-links", required_argument, nullptr, kMaxLinks},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The options that take a number, and the values each allows.
struct NumberOption {
  int code;
  const char* name;
  // A pointer to the member of EndpointOptions that the parsed value goes into.
  int EndpointOptions::*field;
  bool (*allowed)(int);
};
// The HTTP port may be 0, meaning any free port, while the SRT port must be 1 to 65535; a latency
// of 0 is allowed.
const NumberOption kNumberOptions[] = {
    {'p', "port", &EndpointOptions::port, [](int v) { return v > 0 && v < 65536; }},
    {'l', "latency-ms", &EndpointOptions::latencyMs, [](int v) { return v >= 0; }},
    {kPlaybackBitrate, "playback-bitrate", &EndpointOptions::playbackBitrateKbps, [](int v) { return v > 0; }},
    {kReturnDuplicate, "return-duplicate-kbps", &EndpointOptions::returnDuplicateKbps, [](int v) { return v >= 0; }},
    {kHttpPort, "http-port", &EndpointOptions::httpPort, [](int v) { return v >= 0 && v < 65536; }},
    {kPbkeylen, "pbkeylen", &EndpointOptions::pbkeylen, [](int v) { return v == 16 || v == 24 || v == 32; }},
    {kMaxGroups, "max-groups", &EndpointOptions::maxGroups, [](int v) { return v > 0; }},
    {kMaxLinks, "max-links", &EndpointOptions::maxLinks, [](int v) { return v > 0; }},
};

// What the option functions below return: 0 when the option was taken, -1 to end at once with
// success, otherwise the exit code.
int takeNumber(const NumberOption& n, const char* text, EndpointOptions& options) {
  // The value is stored before its range is checked. A malformed number prints both messages, an
  // out-of-range one only the second; either way parsing ends with 2.
  if (number(n.name, text, options.*n.field) && n.allowed(options.*n.field)) return 0;
  std::fprintf(stderr, "dedavazavidor-endpoint: bad value \"%s\"\n", text);
  return 2;
}

int takeOutput(const char* target, EndpointOptions& options, bool& outputGiven) {
  // The first --output drops the default list, so the default is never kept next to a given
  // target. Duplicates are found by exact text, so "x" and "./x" both pass.
  if (!outputGiven) options.outputs.clear();
  outputGiven = true;
  if (std::find(options.outputs.begin(), options.outputs.end(), target) != options.outputs.end()) {
    std::fprintf(stderr, "dedavazavidor-endpoint: --output \"%s\" given twice\n", target);
    return 2;
  }
  options.outputs.push_back(target);
  return 0;
}

int takePassphrase(const char* text, std::string& passphrase) {
  passphrase = text;
  // Length is counted in bytes of the text as given.
  if (passphrase.size() >= 10 && passphrase.size() <= 79) return 0;
  std::fprintf(stderr, "dedavazavidor-endpoint: --passphrase needs 10 to 79 characters\n");
  return 2;  // without echoing the value, as other bad values are
}

int takePassphraseFile(const char* path, std::string& passphrase) {
  // The secret itself never goes into a message: only the file's name and what is wrong.
  if (!readFirstLine(path, passphrase)) {
    // errno is the one the failed open left; the passphrase itself is never printed.
    std::fprintf(stderr, "dedavazavidor-endpoint: --passphrase-file \"%s\" cannot be read: %s\n", path,
                 std::strerror(errno));
    return 2;
  }
  if (passphrase.size() < 10 || passphrase.size() > 79) {
    std::fprintf(stderr,
                 "dedavazavidor-endpoint: --passphrase-file \"%s\": the passphrase on its first line needs 10 "
                 "to 79 characters (it has %zu)\n",
                 path, passphrase.size());
    return 2;
  }
  return 0;
}

int takeOption(int c, EndpointOptions& options, bool& outputGiven) {
  // Number options are matched first, so their codes never reach the switch.
  for (const NumberOption& n : kNumberOptions)
    if (n.code == c) return takeNumber(n, optarg, options);
  switch (c) {
    case 'o':
      return takeOutput(optarg, options, outputGiven);
    case kPlaybackSource:
      options.playbackSource = optarg;
      return 0;
    case kHttpAddress:
      options.httpAddress = optarg;
      return 0;
    case kPassphrase:
      return takePassphrase(optarg, options.passphrase);
    case kPassphraseFile:
      return takePassphraseFile(optarg, options.passphrase);
    case kLogLevel: {
      LogLevel level;
      if (!parseLogLevel(optarg, level)) {
        std::fprintf(stderr, "dedavazavidor-endpoint: --log-level is error, warning, info or debug, not \"%s\"\n",
                     optarg);
        return 2;
      }
      // The level takes effect at once, while parsing still goes on.
      setLogLevel(level);
      return 0;
    }
    case 'h':
      usage(stdout);
      // -1 ends the program with success after help or the version; main turns it into 0.
      return -1;
    case 'V':
      std::printf("dedavazavidor-endpoint %s\n", DV_VERSION);
      return -1;
    // getopt_long returns '?' for an unknown option or one missing its value, and it lands here.
    default:
      usage(stderr);
      return 2;
  }
}

// 0 when the options are usable, otherwise the exit code.
int parseOptions(int argc, char** argv, EndpointOptions& options) {
  int c;
  int index = 0;
  bool outputGiven = false;  // the first --output replaces the default
  while ((c = getopt_long(argc, argv, "p:o:l:hV", kLongOptions, &index)) != -1)
    if (int code = takeOption(c, options, outputGiven)) return code;
  if (optind < argc) {
    std::fprintf(stderr, "dedavazavidor-endpoint: unexpected argument \"%s\"\n", argv[optind]);
    usage(stderr);
    return 2;
  }
  // A key length with no passphrase is refused; a passphrase with no key length gets 16.
  if (options.pbkeylen && options.passphrase.empty()) {
    std::fprintf(stderr, "dedavazavidor-endpoint: --pbkeylen needs --passphrase\n");
    return 2;
  }
  if (!options.passphrase.empty() && !options.pbkeylen) options.pbkeylen = 16;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  EndpointOptions options;
  options.version = DV_VERSION;
  // A positive code is the exit code; -1 becomes 0.
  if (int code = parseOptions(argc, argv, options)) return code < 0 ? 0 : code;
  logToStderr();  // standard output may carry the stream
  // libsrt's per-socket buffers are large: they go back to the system when links end.
  returnFreedMemoryEagerly();
  ignoreBrokenPipes();
  // Stopping runs in this thread, outside any signal handler; the serving thread wakes it when it
  // ends by itself.
  StopRequest stopRequest;
  // Started before the Endpoint is built and cleaned up only after its scope ends, so its
  // destructor still has libsrt to close its sockets.
  srt_startup();
  initSrtLogging();
  bool ok = false;
  {
    Endpoint endpoint(options);
    // run blocks while the endpoint serves. When it returns, by failure or after stop, the wake
    // lets wait below return even though no signal came; the request is then empty and nothing is
    // logged.
    std::thread server([&] {
      runGuarded("ep-main", [&] { ok = endpoint.run(); });
      stopRequest.wake();
    });
    std::string request = stopRequest.wait();
    if (!request.empty()) LOG("-- ENDPOINT STOPPING on " + request);
    // Stop first, then join: run returns only after stop, and `ok`, written by the serving thread,
    // is read only after the join.
    endpoint.stop();
    server.join();
  }
  srt_cleanup();
  // The exit status is 1 when run reported failure or did not finish normally.
  return ok ? 0 : 1;
}
