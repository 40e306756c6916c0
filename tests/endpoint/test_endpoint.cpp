// The endpoint binary driven as its users drive it: real SRT links on loopback, real outputs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <srt/srt.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "endpoint/output.h"
#include "endpoint/source.h"
#include "stream/plbpacket.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"
#include "support/testutil.h"
#include "version.h"

namespace {

// Payloads are derived from the stream and the number, so any output can be checked byte for byte.
std::vector<uint8_t> payloadFor(const std::string& stream, uint32_t number) {
  std::vector<uint8_t> p(plb::kPayloadSize);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(number * 31 + i + stream.size() * 7 + stream[0]);
  return p;
}

std::string expectedStream(const std::string& stream, uint32_t first, uint32_t last, uint32_t missing = 0) {
  std::string out;
  for (uint32_t n = first; n <= last; ++n) {
    if (n == missing) continue;
    auto p = payloadFor(stream, n);
    out.append(p.begin(), p.end());
  }
  return out;
}

SRTSOCKET connectSrt(int port, const std::string& streamId, bool fileMode, const std::string& passphrase = "") {
  SRTSOCKET s = srt_create_socket();
  if (fileMode) {
    int type = SRTT_FILE;
    srt_setsockopt(s, 0, SRTO_TRANSTYPE, &type, sizeof type);
    int payload = plb::kPacketSize;
    srt_setsockopt(s, 0, SRTO_PAYLOADSIZE, &payload, sizeof payload);
  }
  if (!streamId.empty()) srt_setsockopt(s, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
  if (!passphrase.empty())
    srt_setsockopt(s, 0, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size()));
  sockaddr_in to;
  ipv4Address("127.0.0.1", static_cast<uint16_t>(port), to);
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
    srt_close(s);
    return SRT_INVALID_SOCK;
  }
  return s;
}

// One bonded link as the agent opens it: file mode, 1328-byte payloads, the link stream id.
class Link {
 public:
  Link(int port, const std::string& stream, const std::string& group, const std::string& passphrase = "")
      : stream_(stream), sock_(connectSrt(port, streamid::linkStreamId(stream, group), true, passphrase)) {}
  ~Link() { close(); }
  bool up() const { return sock_ != SRT_INVALID_SOCK; }
  bool send(uint32_t number) {
    uint8_t packet[plb::kPacketSize];
    plb::writeHeader(packet, number, 0);
    auto p = payloadFor(stream_, number);
    std::memcpy(packet + plb::kHeaderSize, p.data(), p.size());
    return sendAll(sock_, reinterpret_cast<char*>(packet), plb::kPacketSize) == plb::kPacketSize;
  }
  void close() {
    if (sock_ != SRT_INVALID_SOCK) srt_close(sock_);
    sock_ = SRT_INVALID_SOCK;
  }

 private:
  std::string stream_;
  SRTSOCKET sock_;
};

// The production side pulling from a listener output: reads on a thread of its own until closed.
class Puller {
 public:
  explicit Puller(int port) : sock_(connectSrt(port, "", false)) {
    if (sock_ == SRT_INVALID_SOCK) return;
    int timeout = 100;
    srt_setsockopt(sock_, 0, SRTO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] {
      char buf[1500];
      while (!stop_) {
        int n = srt_recvmsg(sock_, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          got_.append(buf, static_cast<size_t>(n));
        } else if (srt_getlasterror(nullptr) != SRT_EASYNCRCV) {
          break;
        }
      }
    });
  }
  ~Puller() { close(); }
  bool up() const { return sock_ != SRT_INVALID_SOCK; }
  std::string got() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  void close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sock_ != SRT_INVALID_SOCK) srt_close(sock_);
    sock_ = SRT_INVALID_SOCK;
  }

 private:
  SRTSOCKET sock_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string got_;  // guarded by mutex_
  std::thread thread_;
};

// The names of a process's threads, for failure messages.
std::string threadNames(const std::string& proc) {
  std::string names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/task", ec), end; !ec && it != end; it.increment(ec))
    names += readFile(it->path().string() + "/comm");
  return names;
}

int countEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A playback group waits for its links before it reads its source, and again while it has none: the
// file is paced from the first read after such a pause, or what fell due meanwhile goes out in one
// burst that reaches the agent too late (some 400 packets lost at the start of every return stream).
TEST(EndpointSources, AFileIsPacedFromItsFirstReadAndAfterAPause) {
  TempDir dir;
  dir.write("src.bin", std::string(plb::kPayloadSize * 100, 'y'));
  std::string error;
  auto source = openSource(dir.file("src.bin"), 1000, error);  // 95 payloads a second
  ASSERT_TRUE(source) << error;
  uint8_t payload[plb::kPayloadSize];
  auto read = [&] { return source->read(payload, plb::kPayloadSize, [] { return false; }); };
  for (int pause : {0, 1}) {  // after opening; after a pause in reading
    if (pause) {
      ASSERT_TRUE(read());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(read());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))  // 20 at 95/s: 210 ms
        << (pause ? "after a pause" : "after opening");
  }
}

class EndpointTest : public testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<ChildProcess> endpoint;
  int port = freeUdpPort();
  int httpPort = -1;
  std::unique_ptr<httplib::Client> http;

  void startEndpoint(std::vector<std::string> extra) {
    std::vector<std::string> args{DV_ENDPOINT_PATH, "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    endpoint = std::make_unique<ChildProcess>(args, dir.path());
    ASSERT_TRUE(endpoint->waitForOutput("ENDPOINT LISTEN")) << endpoint->output();
    std::smatch m;
    std::string out = endpoint->output();
    if (std::regex_search(out, m, std::regex("HTTP LISTEN 127\\.0\\.0\\.1:(\\d+)"))) httpPort = std::stoi(m[1]);
  }
  // Keeps reading the endpoint's log, so it never blocks on a full pipe.
  bool waitLogged(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitFor(
        [&] {
          endpoint->readAvailable(0);
          return condition();
        },
        timeout);
  }
  nlohmann::json status() {
    if (!http) http = std::make_unique<httplib::Client>("127.0.0.1", httpPort);
    auto res = http->Get("/status");
    if (!res || res->status != 200) return nlohmann::json();
    return nlohmann::json::parse(res->body, nullptr, false);
  }
};

TEST(EndpointOptions, HelpAndVersion) {
  TempDir dir;
  ChildProcess help({DV_ENDPOINT_PATH, "--help"}, dir.path());
  EXPECT_EQ(help.waitExit(), 0);
  EXPECT_NE(help.output().find("--port N"), std::string::npos);
  EXPECT_NE(help.output().find("default 9000"), std::string::npos);
  EXPECT_NE(help.output().find("--max-groups N         groups at once, playback groups included (default 64)"),
            std::string::npos);
  EXPECT_NE(help.output().find("--max-links N          links per group (default 16)"), std::string::npos);
  EXPECT_EQ(help.output().find("required"), std::string::npos);
  ChildProcess version({DV_ENDPOINT_PATH, "--version"}, dir.path());
  EXPECT_EQ(version.waitExit(), 0);
  // One version for both programs: the agent's --version and crash reports give the same.
  const std::string line = "dedavazavidor-endpoint " DV_VERSION;
  EXPECT_EQ(version.output().rfind(line, 0), 0u) << version.output();
  // The line ends there (Windows ends it with CR LF).
  EXPECT_NE(std::string("\r\n").find(version.output().substr(line.size(), 1)), std::string::npos) << version.output();
  for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "x"},
                                       {"--nothing"},
                                       {"--pbkeylen", "16"},
                                       {"--output", "a.ts", "--output", "a.ts"}}) {
    bad.insert(bad.begin(), DV_ENDPOINT_PATH);
    ChildProcess p(bad, dir.path());
    EXPECT_EQ(p.waitExit(), 2) << bad[1];
  }
}

TEST(EndpointOutputs, StreamPatternIsSanitised) {
  EXPECT_EQ(expandOutput("rec-{stream}.ts", "cam1"), "rec-cam1.ts");
  EXPECT_EQ(expandOutput("rec-{stream}.ts", "../a b/c"), "rec-%2E.%2Fa%20b%2Fc.ts");
  EXPECT_EQ(expandOutput("srt://10.0.0.1:9?streamid={stream}", "x#y"), "srt://10.0.0.1:9?streamid=x%23y");
  EXPECT_EQ(expandOutput("{stream}/{stream}", ""), "%/%");
  EXPECT_FALSE(outputPerStream("out.ts"));
}

// Two groups whose ids differ never share an output: every id has a name of its own, short enough
// for a file, of safe characters only; an id of letters, digits, '-', '_' and '.' keeps its name.
TEST(EndpointOutputs, DistinctStreamIdsGetDistinctNames) {
  const std::string longA = std::string(100, 'a') + "-one", longB = std::string(100, 'a') + "-two";
  struct Case {
    const char* name;
    std::string id;
    std::string expected;  // "" when only distinctness matters
  } cases[] = {
      {"plain", "cam1", "cam1"},
      {"plain with - and .", "Cam-2.hd", "Cam-2.hd"},
      {"a slash", "a/b", "a%2Fb"},
      {"an underscore", "a_b", "a_b"},
      {"a percent escape", "a%2Fb", "a%252Fb"},
      {"what a slash once became", "a_2Fb", "a_2Fb"},
      {"empty", "", "%"},
      {"a lone underscore", "_", "_"},
      {"a lone percent", "%", "%25"},
      {"a dot", ".", "%2E"},
      {"two dots", "..", "%2E."},
      {"a byte above 127", "caf\xc3\xa9", "caf%C3%A9"},
      {"a long id", longA, ""},
      {"a long id with the same first 100", longB, ""},
      {"plain at 100", std::string(100, 'b'), std::string(100, 'b')},
      {"one more than 100", std::string(101, 'b'), ""},
  };
  std::map<std::string, std::string> owner;  // name -> the row that gave it
  for (const auto& c : cases) {
    const std::string name = expandOutput("{stream}", c.id);
    if (!c.expected.empty()) {
      EXPECT_EQ(name, c.expected) << "row: " << c.name;
    }
    EXPECT_LE(name.size(), 100u) << "row: " << c.name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%"),
              std::string::npos)
        << "row: " << c.name;
    EXPECT_NE(name[0], '.') << "row: " << c.name;
    auto [it, fresh] = owner.emplace(name, c.name);
    EXPECT_TRUE(fresh) << "row: " << c.name << " shares \"" << name << "\" with row: " << it->second;
  }
  // Every id of up to four characters from the ones that were mixed up before.
  const std::string alphabet = "a_/%2F.-";
  std::set<std::string> names;
  size_t ids = 0;
  std::vector<std::string> level{""};
  for (int length = 0; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& id : level) {
      names.insert(expandOutput("{stream}", id));
      ++ids;
      for (char c : alphabet) next.push_back(id + c);
    }
    level.swap(next);
  }
  EXPECT_EQ(names.size(), ids);
}

TEST_F(EndpointTest, TwoStreamIdsToTwoOutputsByteForByte) {
  SKIP_UNLESS_LINUX("a loopback that keeps up (Wine's loses packets that libsrt resends after the 1 s wait)");
  startEndpoint({"--output", "rec-{stream}.ts"});
  struct Stream {
    std::string id, group;
  } streams[] = {{"cam1", "g1"}, {"cam 2/b", "g2"}};
  for (const auto& s : streams) {
    Link a(port, s.id, s.group), b(port, s.id, s.group);
    ASSERT_TRUE(a.up() && b.up());
    for (uint32_t n = 1; n <= 300; ++n) {
      ASSERT_TRUE((n % 3 ? a : b).send(n));
      // At a stream's pace, a chunk at a time: 400 kB at once overflowed the endpoint's socket buffer
      // on a loaded machine, and libsrt's file mode then slowed the link to a trickle for seconds.
      if (n % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string one = dir.file("rec-cam1.ts"), two = dir.file("rec-cam%202%2Fb.ts");
  ASSERT_TRUE(waitLogged([&] {
    return readFile(one).size() >= 300u * plb::kPayloadSize && readFile(two).size() >= 300u * plb::kPayloadSize;
  })) << endpoint->output();
  EXPECT_TRUE(readFile(one) == expectedStream("cam1", 1, 300));
  EXPECT_TRUE(readFile(two) == expectedStream("cam 2/b", 1, 300));
  // A later group of the same stream id continues the same output.
  {
    Link a(port, "cam1", "g3");
    for (uint32_t n = 1; n <= 10; ++n) ASSERT_TRUE(a.send(n));
  }
  ASSERT_TRUE(waitLogged([&] { return readFile(one).size() >= 310u * plb::kPayloadSize; })) << endpoint->output();
  EXPECT_TRUE(readFile(one) == expectedStream("cam1", 1, 300) + expectedStream("cam1", 1, 10));
}

TEST_F(EndpointTest, SrtOutputReconnectsAndTheGroupGoesOn) {
  SKIP_UNLESS_LINUX("srt-live-transmit through a shell");
  const int outPort = freeUdpPort();
  // srt-live-transmit stands for the production side: a live listener writing what it gets to a file.
  auto production = [&](const std::string& file) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "/bin/sh", "-c",
            "exec srt-live-transmit -q 'srt://:" + std::to_string(outPort) + "?mode=listener' file://con > " + file},
        dir.path());
  };
  auto receiver = production("first.ts");
  startEndpoint({"--output", "srt://127.0.0.1:" + std::to_string(outPort), "--latency-ms", "100"});
  ASSERT_TRUE(waitLogged([&] { return endpoint->output().find(" connected") != std::string::npos; }))
      << endpoint->output();
  Link link(port, "cam1", "g1");
  ASSERT_TRUE(link.up());
  uint32_t number = 1;
  auto sendSome = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (!link.send(number++)) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  };
  ASSERT_TRUE(sendSome(200));
  ASSERT_TRUE(waitLogged([&] { return !readFile(dir.file("first.ts")).empty(); })) << endpoint->output();
  receiver.reset();  // the production side goes away ...
  ASSERT_TRUE(sendSome(200));
  receiver = production("second.ts");  // ... and comes back
  bool resumed = false;
  for (int i = 0; i < 100 && !resumed; ++i) {
    ASSERT_TRUE(sendSome(50)) << "the link was dropped\n" << endpoint->output();
    resumed = waitLogged([&] { return !readFile(dir.file("second.ts")).empty(); }, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(resumed) << endpoint->output();
  EXPECT_EQ(countLines(endpoint->output(), "-- GROUP END"), 0) << endpoint->output();
  EXPECT_EQ(countLines(endpoint->output(), "-- LINK DOWN"), 0) << endpoint->output();
  EXPECT_EQ(countLines(endpoint->output(), " lost, reconnecting"), 1) << endpoint->output();
  // The return says how long the production side was away and what it missed.
  EXPECT_TRUE(std::regex_search(endpoint->output(),
                                std::regex(R"(-- OUTPUT srt://127\.0\.0\.1:\d+ connected after \d+\.\d s away: \d+ )"
                                           R"(packets \([0-9.]+ [kM]B\) dropped meanwhile)")))
      << endpoint->output();
}

TEST_F(EndpointTest, SrtOutputListensForTheProductionSide) {
  int outPort = freeUdpPort();
  startEndpoint({"--output", "srt://:" + std::to_string(outPort) + "?mode=listener", "--latency-ms", "100"});
  SRTSOCKET pull = connectSrt(outPort, "", false);
  ASSERT_NE(pull, SRT_INVALID_SOCK);
  ASSERT_TRUE(waitLogged([&] { return endpoint->output().find("receiver connected") != std::string::npos; }));
  Link link(port, "cam1", "g1");
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_TRUE(link.send(n));
  std::string got;
  int timeout = 3000;
  srt_setsockopt(pull, 0, SRTO_RCVTIMEO, &timeout, sizeof timeout);
  char buf[1500];
  while (got.size() < 20u * plb::kPayloadSize) {
    int n = srt_recvmsg(pull, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  srt_close(pull);
  EXPECT_TRUE(got == expectedStream("cam1", 1, 20)) << got.size() << " bytes";
}

TEST_F(EndpointTest, SigtermEndsItWithASilentPlaybackSource) {
  SKIP_UNLESS_LINUX("a signal sent to another process");
  int sourcePort = freeUdpPort();
  startEndpoint({"--playback-source", "udp://127.0.0.1:" + std::to_string(sourcePort)});
  Link link(port, "talkback", "g1");
  ASSERT_TRUE(link.up());
  ASSERT_TRUE(endpoint->waitForOutput("-- PLAYBACK LINK UP")) << endpoint->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the start pause, into the silent read
  endpoint->terminate();
  EXPECT_EQ(endpoint->waitExit(std::chrono::seconds(5)), 0) << endpoint->output();
  EXPECT_EQ(countLines(endpoint->output(), "-- ENDPOINT STOP "), 1) << endpoint->output();
  EXPECT_EQ(countLines(endpoint->output(), "libsrt"), 0) << endpoint->output();
}

TEST_F(EndpointTest, ConnectCloseCyclesLeaveThreadsAndDescriptorsAtIdle) {
  SKIP_UNLESS_LINUX("/proc");
  // Groups that have not ended yet pile up faster than the default cap allows: this is about leaks.
  startEndpoint({"--output", "out.ts", "--latency-ms", "50", "--max-groups", "1000"});
  const std::string proc = "/proc/" + std::to_string(endpoint->pid());
  auto cycles = [&](int from, int to) {
    for (int cycle = from; cycle < to; ++cycle) {
      Link link(port, "cam", "g" + std::to_string(cycle));
      ASSERT_TRUE(link.up()) << "cycle " << cycle;
      link.send(1);
      endpoint->readAvailable(0);
    }
  };
  // The idle level is taken after a first few groups have come and gone.
  cycles(0, 5);
  ASSERT_TRUE(waitLogged([&] { return countLines(endpoint->output(), "-- GROUP END") == 5; })) << endpoint->output();
  const int idleThreads = countEntries(proc + "/task");
  const int idleFds = countEntries(proc + "/fd");
  cycles(5, 200);
  EXPECT_TRUE(
      waitLogged([&] { return countLines(endpoint->output(), "-- GROUP END") == 200; }, std::chrono::seconds(20)))
      << endpoint->output();
  // Every group ends once its wait and grace have passed; its threads are joined then.
  EXPECT_TRUE(
      waitLogged([&] { return countEntries(proc + "/task") <= idleThreads && countEntries(proc + "/fd") <= idleFds; },
                 std::chrono::seconds(20)))
      << countEntries(proc + "/task") << " threads (idle " << idleThreads << "), " << countEntries(proc + "/fd")
      << " descriptors (idle " << idleFds << "): " << threadNames(proc);
}

TEST_F(EndpointTest, ImplausibleNumbersCloseTheLinkNotTheGroup) {
  startEndpoint({"--output", "out.ts", "--latency-ms", "100"});
  Link good(port, "cam", "g1"), bad(port, "cam", "g1");
  for (uint32_t n = 1; n <= 10; ++n) ASSERT_TRUE(good.send(n));
  ASSERT_TRUE(waitLogged([&] { return readFile(dir.file("out.ts")).size() >= 10u * plb::kPayloadSize; }));
  for (uint32_t n = 0; n < 100; ++n) bad.send(0x7FFFFFF0u + n);
  ASSERT_TRUE(waitLogged([&] { return endpoint->output().find("-- LINK CLOSED") != std::string::npos; }))
      << endpoint->output();
  for (uint32_t n = 11; n <= 20; ++n) ASSERT_TRUE(good.send(n));
  ASSERT_TRUE(waitLogged([&] { return readFile(dir.file("out.ts")).size() >= 20u * plb::kPayloadSize; }));
  EXPECT_TRUE(readFile(dir.file("out.ts")) == expectedStream("cam", 1, 20));
  EXPECT_EQ(countLines(endpoint->output(), "-- LINK CLOSED"), 1);
  EXPECT_EQ(countLines(endpoint->output(), "-- SKIP NUMBER"), 0);
}

// Without a passphrase anyone who knows a group's id can open a link into it. One packet numbered some
// 2^20 ahead of the stream made the group skip to it, and every real packet after it came late: the
// output stopped for as long as the stream took to get there (minutes). It is held apart now.
TEST_F(EndpointTest, OneForgedPacketFarAheadDoesNotStopTheStream) {
  SKIP_UNLESS_LINUX("a loopback that keeps up (Wine's loses packets that libsrt resends after the 1 s wait)");
  startEndpoint({"--output", "out.ts", "--latency-ms", "100"});
  // One link for the stream: with two, one that libsrt holds back for 100 ms on a loaded machine
  // makes skips of its own.
  Link a(port, "cam", "g1");
  ASSERT_TRUE(a.up());
  // About 1,000 packets a second.
  constexpr uint32_t kTotal = 1500;
  std::unique_ptr<Link> forged;
  for (uint32_t n = 1; n <= kTotal; ++n) {
    ASSERT_TRUE(a.send(n));
    if (n == 500) {
      forged = std::make_unique<Link>(port, "cam", "g1");
      ASSERT_TRUE(forged->up());
      ASSERT_TRUE(forged->send(n + (1u << 20) - 10000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const size_t want = kTotal * static_cast<size_t>(plb::kPayloadSize);
  EXPECT_TRUE(waitLogged([&] { return readFile(dir.file("out.ts")).size() >= want; }))
      << readFile(dir.file("out.ts")).size() / plb::kPayloadSize << " packets written\n"
      << endpoint->output();
  EXPECT_TRUE(readFile(dir.file("out.ts")) == expectedStream("cam", 1, kTotal));
  // A link that goes on sending such numbers is closed, as one sending numbers past 2^20 is.
  for (uint32_t i = 0; i < 64; ++i) forged->send(kTotal + (1u << 20) - 10000 + i);
  EXPECT_TRUE(waitLogged([&] { return countLines(endpoint->output(), "-- LINK CLOSED") == 1; })) << endpoint->output();
  EXPECT_EQ(countLines(endpoint->output(), "-- SKIP NUMBER"), 0) << endpoint->output();
  EXPECT_EQ(countLines(endpoint->output(), "-- LINK DOWN"), 0) << endpoint->output();
}

TEST_F(EndpointTest, PassphraseLetsOnlyLinksThatKnowItIn) {
  const std::string secret = "correct horse battery";
  startEndpoint({"--output", "out.ts", "--passphrase", secret, "--latency-ms", "100"});
  Link stranger(port, "cam", "g1"), wrong(port, "cam", "g1", "not the right one");
  EXPECT_FALSE(stranger.up());
  EXPECT_FALSE(wrong.up());
  Link friendLink(port, "cam", "g2", secret);
  ASSERT_TRUE(friendLink.up());
  for (uint32_t n = 1; n <= 10; ++n) ASSERT_TRUE(friendLink.send(n));
  ASSERT_TRUE(waitLogged([&] { return readFile(dir.file("out.ts")).size() >= 10u * plb::kPayloadSize; }));
  EXPECT_TRUE(readFile(dir.file("out.ts")) == expectedStream("cam", 1, 10));
}

// The passphrase kept in a file stays out of the process list; it works as the option's does.
TEST_F(EndpointTest, PassphraseFromAFile) {
  const std::string secret = "correct horse battery";
  dir.write("secret", secret + "\r\n");
  startEndpoint({"--output", "out.ts", "--passphrase-file", dir.file("secret"), "--latency-ms", "100"});
  Link wrong(port, "cam", "g1", "correct horse batterz");
  EXPECT_FALSE(wrong.up());
  Link friendLink(port, "cam", "g2", secret);
  ASSERT_TRUE(friendLink.up());
  for (uint32_t n = 1; n <= 10; ++n) ASSERT_TRUE(friendLink.send(n));
  ASSERT_TRUE(waitLogged([&] { return readFile(dir.file("out.ts")).size() >= 10u * plb::kPayloadSize; }));
  EXPECT_TRUE(readFile(dir.file("out.ts")) == expectedStream("cam", 1, 10));
  // The refused link is named, with the settings to compare; the secret is not.
  const std::string mismatch =
      "its passphrase does not match this side's (--passphrase here, the agent's link_passphrase)";
  ASSERT_TRUE(waitLogged([&] { return countLines(endpoint->output(), mismatch) == 1; })) << endpoint->output();
  EXPECT_TRUE(std::regex_search(endpoint->output(), std::regex(R"(-- CALLER REFUSED from 127\.0\.0\.1:\d+: )")));
  EXPECT_EQ(endpoint->output().find("horse"), std::string::npos);
}

TEST(EndpointOptions, UnusablePassphraseFileEndsWithOneLine) {
  TempDir dir;
  dir.write("short", "too-short\n");
  dir.write("long", std::string(80, 'x') + "\n");
  dir.write("empty", "");
  struct Case {
    const char* name;
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {"missing", dir.file("missing"), "cannot be read"},
      {"too short", dir.file("short"), "needs 10 to 79 characters (it has 9)"},
      {"too long", dir.file("long"), "needs 10 to 79 characters (it has 80)"},
      {"empty", dir.file("empty"), "needs 10 to 79 characters (it has 0)"},
  };
  for (const auto& c : cases) {
    ChildProcess p({DV_ENDPOINT_PATH, "--passphrase-file", c.path}, dir.path());
    EXPECT_EQ(p.waitExit(), 2) << "row: " << c.name;
    EXPECT_EQ(countLines(p.output(), "--passphrase-file \"" + c.path + "\""), 1) << "row: " << c.name << p.output();
    EXPECT_NE(p.output().find(c.says), std::string::npos) << "row: " << c.name << p.output();
    EXPECT_EQ(p.output().find("too-short"), std::string::npos) << "row: " << c.name;
  }
  ChildProcess option({DV_ENDPOINT_PATH, "--passphrase", "too-short"}, dir.path());
  EXPECT_EQ(option.waitExit(), 2);
  EXPECT_EQ(option.output().find("too-short"), std::string::npos) << option.output();
}

// A group or link beyond the caps is closed with one line naming it and the cap; the groups and
// links let in before go on delivering.
TEST_F(EndpointTest, GroupsAndLinksBeyondTheCapsAreRefusedAndTheOthersFlow) {
  startEndpoint({"--output", "out.ts", "--http-port", "0", "--max-groups", "2", "--max-links", "2"});
  ASSERT_GT(httpPort, 0) << endpoint->output();
  Link a1(port, "camA", "gA"), a2(port, "camA", "gA"), b1(port, "camB", "gB");
  ASSERT_TRUE(waitLogged([&] { return countLines(endpoint->output(), "-- LINK UP") == 3; })) << endpoint->output();
  Link a3(port, "camA", "gA"), c1(port, "camC", "gC");  // one link too many, one group too many
  ASSERT_TRUE(waitLogged([&] { return countLines(endpoint->output(), "-- LINK REFUSED") == 2; })) << endpoint->output();
  EXPECT_TRUE(std::regex_search(
      endpoint->output(),
      std::regex(R"(-- LINK REFUSED 127\.0\.0\.1:\d+ group gA: the group has 2 links, --max-links is 2)")))
      << endpoint->output();
  EXPECT_TRUE(std::regex_search(
      endpoint->output(),
      std::regex(R"(-- LINK REFUSED 127\.0\.0\.1:\d+ group gC: 2 groups at once, --max-groups is 2)")));
  for (uint32_t n = 1; n <= 100; ++n) {
    ASSERT_TRUE((n % 2 ? a1 : a2).send(n));
    ASSERT_TRUE(b1.send(n));
  }
  nlohmann::json doc;
  ASSERT_TRUE(waitLogged([&] {
    doc = status();
    if (!doc.is_object() || doc["groups"].size() != 2) return false;
    for (const auto& g : doc["groups"])
      if (g["delivered_packets"] != 100) return false;
    return true;
  })) << doc.dump()
      << endpoint->output();
  EXPECT_EQ(doc["links_refused"], 2);
  for (const auto& g : doc["groups"]) {
    EXPECT_NE(g["id"], "gC");
    EXPECT_EQ(g["buffered_bytes"], 0);  // all delivered
    EXPECT_EQ(g["buffered_bytes_max"], 16384 * plb::kPayloadSize);
  }
  EXPECT_EQ(countLines(endpoint->output(), "-- LINK REFUSED"), 2);
}

TEST_F(EndpointTest, StatusAndMetricsShowAKnownStream) {
  SKIP_UNLESS_LINUX("a loopback that keeps up (Wine's loses packets that libsrt resends after the 1 s wait)");
  startEndpoint({"--output", "out.ts", "--http-port", "0"});
  ASSERT_GT(httpPort, 0) << endpoint->output();
  Link a(port, "cam1", "g1"), b(port, "cam1", "g1");
  // Each packet is seen to arrive before the next goes out: a link that libsrt holds back for a
  // second on a loaded machine would otherwise turn its packets late and the counts below with them.
  uint64_t sent = 0;
  auto sendSeen = [&](Link& link, uint32_t n) {
    if (!link.send(n)) return false;
    sent += plb::kPacketSize;
    return waitLogged([&] {
      nlohmann::json d = status();
      if (!d.is_object() || d["groups"].size() != 1) return false;
      uint64_t got = 0;
      for (const auto& l : d["groups"][0]["links"]) got += l["bytes"].get<uint64_t>();
      return got == sent;
    });
  };
  for (uint32_t n = 1; n <= 200; ++n) {
    if (n == 50) continue;  // lost
    ASSERT_TRUE(sendSeen(n % 2 ? a : b, n)) << endpoint->output();
    if (n <= 20) {
      ASSERT_TRUE(sendSeen(n % 2 ? b : a, n)) << endpoint->output();  // a second copy over the other link
    }
  }
  nlohmann::json doc;
  ASSERT_TRUE(waitLogged([&] {
    doc = status();
    return doc.is_object() && doc["groups"].size() == 1 && doc["groups"][0]["delivered_packets"] == 199;
  })) << doc.dump()
      << endpoint->output();
  const auto& g = doc["groups"][0];
  EXPECT_EQ(g["id"], "g1");
  EXPECT_EQ(g["stream_id"], "cam1");
  EXPECT_EQ(g["skipped_packets"], 1);
  EXPECT_EQ(g["last_delivered"], 200);
  EXPECT_EQ(g["duplicate_packets"].get<int>() + g["late_packets"].get<int>(), 20);
  EXPECT_EQ(g["implausible_packets"], 0);
  EXPECT_EQ(g["output"]["target"], "out.ts");
  EXPECT_EQ(g["output"]["state"], "open");
  ASSERT_EQ(g["links"].size(), 2u);
  uint64_t bytes = 0;
  for (const auto& l : g["links"]) {
    EXPECT_EQ(l["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(l["state"], "up");
    EXPECT_TRUE(l["rtt_ms"].is_number());
    EXPECT_TRUE(l["rate_kbps"].is_number());
    EXPECT_TRUE(l["lost_packets"].is_number());
    bytes += l["bytes"].get<uint64_t>();
  }
  EXPECT_EQ(bytes, (199u + 20u) * plb::kPacketSize);

  auto res = http->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string labels = "{group=\"g1\",stream=\"cam1\"}";
  EXPECT_NE(res->body.find("# TYPE dv_endpoint_delivered_packets_total counter"), std::string::npos);
  EXPECT_NE(res->body.find("dv_endpoint_delivered_packets_total" + labels + " 199\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("dv_endpoint_skipped_packets_total" + labels + " 1\n"), std::string::npos);
  EXPECT_NE(res->body.find("dv_endpoint_groups 1\n"), std::string::npos);
  EXPECT_EQ(countLines(res->body, "dv_endpoint_link_rtt_seconds{"), 2);
}

// A recording and the production system: each output gets the whole stream byte for byte, while
// another output is stalled (a pipe nobody reads) and while the production receiver is away. A
// receiver that comes back is logged with how long it was away and what it missed, and gets the
// stream from then on.
TEST_F(EndpointTest, EveryOutputGetsTheStreamWhileAnotherIsStalledOrAway) {
  SKIP_UNLESS_LINUX("a FIFO made and held open by a shell");
  ChildProcess mkfifo({"/bin/sh", "-c", "exec mkfifo stalled.fifo"}, dir.path());
  ASSERT_EQ(mkfifo.waitExit(), 0) << mkfifo.output();
  // Holds the FIFO open and never reads it: the endpoint's writes there stop once the pipe is full.
  ChildProcess stalled({"/bin/sh", "-c", "exec sleep 120 < stalled.fifo"}, dir.path());
  const int outPort = freeUdpPort();
  const std::string production = "srt://:" + std::to_string(outPort) + "?mode=listener";
  startEndpoint({"--output", "out.ts", "--output", "stalled.fifo", "--output", production, "--latency-ms", "300",
                 "--http-port", "0"});
  ASSERT_GT(httpPort, 0) << endpoint->output();
  auto puller = std::make_unique<Puller>(outPort);
  ASSERT_TRUE(puller->up());
  ASSERT_TRUE(waitLogged([&] { return endpoint->output().find("receiver connected") != std::string::npos; }))
      << endpoint->output();
  Link a(port, "cam1", "g1"), b(port, "cam1", "g1");
  ASSERT_TRUE(a.up() && b.up());
  uint32_t next = 1;
  auto sendUpTo = [&](uint32_t last) {
    for (; next <= last; ++next) {
      if (!(next % 2 ? a : b).send(next)) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(800));  // about 13 Mbit/s
    }
    return true;
  };
  auto fileHas = [&](uint32_t last) {
    return waitLogged([&] { return readFile(dir.file("out.ts")).size() >= last * size_t{plb::kPayloadSize}; });
  };
  // More than the stalled output's queue and pipe hold.
  constexpr uint32_t kFirst = 2600;
  ASSERT_TRUE(sendUpTo(kFirst));
  ASSERT_TRUE(fileHas(kFirst)) << endpoint->output();
  EXPECT_TRUE(waitLogged([&] { return puller->got().size() >= kFirst * size_t{plb::kPayloadSize}; }));
  EXPECT_TRUE(readFile(dir.file("out.ts")) == expectedStream("cam1", 1, kFirst));
  EXPECT_TRUE(puller->got() == expectedStream("cam1", 1, kFirst)) << puller->got().size() << " bytes";
  nlohmann::json doc = status();
  ASSERT_TRUE(doc.is_object()) << endpoint->output();
  ASSERT_EQ(doc["groups"].size(), 1u) << doc.dump();
  const auto& outputs = doc["groups"][0]["outputs"];
  ASSERT_EQ(outputs.size(), 3u) << doc.dump();
  EXPECT_EQ(outputs[0]["dropped_packets"], 0) << doc.dump();
  EXPECT_GT(outputs[1]["dropped_packets"].get<int>(), 0) << doc.dump();
  EXPECT_EQ(outputs[2]["dropped_packets"], 0) << doc.dump();

  // The production side goes away ...
  puller->close();
  ASSERT_TRUE(waitLogged([&] { return endpoint->output().find("receiver left") != std::string::npos; }))
      << endpoint->output();
  ASSERT_TRUE(sendUpTo(kFirst + 200));
  ASSERT_TRUE(fileHas(kFirst + 200)) << endpoint->output();
  // ... and comes back: told with what it missed, and given the stream from then on.
  puller = std::make_unique<Puller>(outPort);
  ASSERT_TRUE(waitLogged([&] { return countLines(endpoint->output(), "receiver connected") == 2; }))
      << endpoint->output();
  std::smatch m;
  const std::string log = endpoint->output();
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex(R"(-- OUTPUT srt://:\d+\?mode=listener receiver connected after )"
                                           R"((\d+\.\d) s away: (\d+) packets \(0\.3 MB\) dropped meanwhile)")))
      << log;
  EXPECT_GT(std::stod(m[1]), 0.0);
  EXPECT_EQ(m[2], "200");
  ASSERT_TRUE(sendUpTo(kFirst + 300));
  ASSERT_TRUE(fileHas(kFirst + 300)) << endpoint->output();
  EXPECT_TRUE(waitLogged([&] { return puller->got().size() >= 100u * plb::kPayloadSize; }));
  EXPECT_TRUE(puller->got() == expectedStream("cam1", kFirst + 201, kFirst + 300)) << puller->got().size() << " bytes";
  EXPECT_TRUE(readFile(dir.file("out.ts")) == expectedStream("cam1", 1, kFirst + 300));
}

// What a studio engineer reads in "/status": the group by its stream id and agent, its rate and the
// outputs', the time since the last delivery, the wait now, and a link that left shown as down.
TEST_F(EndpointTest, StatusShowsRatesWaitsAndALinkThatLeft) {
  SKIP_UNLESS_LINUX("a loopback that keeps up (Wine's loses packets that libsrt resends after the 1 s wait)");
  startEndpoint({"--output", "out.ts", "--http-port", "0", "--latency-ms", "3000"});
  ASSERT_GT(httpPort, 0) << endpoint->output();
  Link a(port, "cam1", "g1"), b(port, "cam1", "g1");
  ASSERT_TRUE(a.up() && b.up());
  // About 1.5 s at a steady pace, its rate measured as sent.
  constexpr uint32_t kSteady = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t n = 1; n <= kSteady; ++n) {
    ASSERT_TRUE((n % 2 ? a : b).send(n));
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
  }
  const double sentKbps = kSteady * plb::kPayloadSize * 8.0 /
                          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  nlohmann::json doc;
  ASSERT_TRUE(waitLogged([&] {
    doc = status();
    return doc.is_object() && doc["groups"].size() == 1 && doc["groups"][0]["delivered_packets"] == kSteady;
  })) << doc.dump()
      << endpoint->output();
  {
    const auto& g = doc["groups"][0];
    EXPECT_EQ(g["id"], "g1");
    EXPECT_EQ(g["stream_id"], "cam1");
    EXPECT_EQ(g["agent"], "127.0.0.1");
    EXPECT_EQ(g["name"], "cam1 from 127.0.0.1");
    // The rates are the stream's, as sent (within what a busy machine's timing allows).
    EXPECT_GT(g["kbps"].get<double>(), sentKbps / 3) << doc.dump() << " sent at " << sentKbps;
    EXPECT_LT(g["kbps"].get<double>(), sentKbps * 3) << doc.dump() << " sent at " << sentKbps;
    ASSERT_EQ(g["outputs"].size(), 1u);
    EXPECT_EQ(g["outputs"][0]["target"], "out.ts");
    EXPECT_EQ(g["outputs"][0]["state"], "open");
    EXPECT_GT(g["outputs"][0]["kbps"].get<double>(), sentKbps / 3) << doc.dump();
    EXPECT_LT(g["outputs"][0]["kbps"].get<double>(), sentKbps * 3) << doc.dump();
    EXPECT_GE(g["since_last_delivery_ms"].get<int64_t>(), 0);
    EXPECT_LT(g["since_last_delivery_ms"].get<int64_t>(), 3000);
    EXPECT_EQ(g["wait_ms"], 3000);
    EXPECT_EQ(g["waiting_ms"], 0);  // nothing missing
  }
  // A missing number: the wait for it shows, and the time since the last delivery grows with it.
  for (uint32_t n = kSteady + 2; n <= kSteady + 20; ++n) ASSERT_TRUE(a.send(n));
  ASSERT_TRUE(waitLogged([&] {
    doc = status();
    return doc.is_object() && doc["groups"].size() == 1 && doc["groups"][0]["waiting_ms"].get<int64_t>() >= 200;
  })) << doc.dump();
  {
    const auto& g = doc["groups"][0];
    EXPECT_LE(g["waiting_ms"].get<int64_t>(), 3000);
    EXPECT_GE(g["since_last_delivery_ms"].get<int64_t>(), g["waiting_ms"].get<int64_t>() - 100) << doc.dump();
  }
  // A link that leaves stays in the list, down, as last seen.
  b.close();
  ASSERT_TRUE(waitLogged([&] {
    doc = status();
    if (!doc.is_object() || doc["groups"].size() != 1) return false;
    for (const auto& l : doc["groups"][0]["links"])
      if (l["state"] == "down") return true;
    return false;
  })) << doc.dump()
      << endpoint->output();
  int up = 0, down = 0;
  for (const auto& l : doc["groups"][0]["links"]) {
    if (l["state"] == "up") ++up;
    if (l["state"] != "down") continue;
    ++down;
    EXPECT_EQ(l["rate_kbps"], 0);
    EXPECT_EQ(l["bytes"], kSteady / 2 * plb::kPacketSize);
    EXPECT_GE(l["down_for_ms"].get<int64_t>(), 0);
    EXPECT_LT(l["down_for_ms"].get<int64_t>(), 60000);
    EXPECT_FALSE(l["reason"].get<std::string>().empty());
  }
  EXPECT_EQ(up, 1) << doc.dump();
  EXPECT_EQ(down, 1) << doc.dump();
  auto res = http->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("dv_endpoint_link_up{group=\"g1\",stream=\"cam1\",peer="), std::string::npos);
  EXPECT_EQ(countLines(res->body, "dv_endpoint_link_up{"), 2) << res->body;
  EXPECT_EQ(countLines(res->body, "dv_endpoint_bitrate_bits_per_second{group=\"g1\",stream=\"cam1\"}"), 1);
  // One STATS line a group, with its name and rate (every 5 s from the start).
  ASSERT_TRUE(waitLogged([&] { return endpoint->output().find("-- STATS ") != std::string::npos; }))
      << endpoint->output();
  EXPECT_EQ(countLines(endpoint->output(), "-- STATS "), 1) << endpoint->output();
  EXPECT_TRUE(std::regex_search(endpoint->output(),
                                std::regex(R"(-- STATS cam1 from 127\.0\.0\.1 \(group g1\) \d+ kbit/s, delivered )")))
      << endpoint->output();
}

}  // namespace

namespace {

// The endpoint serves its figures through the bounded status server: a page of another site
// whose name was made to point here reads nothing.
TEST_F(EndpointTest, StatusServerAnswersOnlyThisMachinesNames) {
  startEndpoint({"--output", "out.ts", "--http-port", "0"});
  ASSERT_GT(httpPort, 0) << endpoint->output();
  const std::string request = "GET /status HTTP/1.1\r\nHost: ";
  EXPECT_EQ(rawExchange(httpPort, request + "127.0.0.1\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(rawExchange(httpPort, request + "evil.example\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
}

}  // namespace
