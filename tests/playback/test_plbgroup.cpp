#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "stream/linksocket.h"
#include "stream/plbpacket.h"
#include "support/loopbackagent.h"
#include "support/testutil.h"

namespace {

class LoopbackPlayback : public LoopbackAgent {
 protected:
  std::string source;  // what the endpoint serves, in a loop

  void start(const std::vector<std::string>& uplinks, const std::string& extraConfig = "in_wait_ms=200\n") {
    source.resize(1316 * 300);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + i / 1316);
    dir.write("source.bin", source);
    startAgent(uplinks,
               {"--playback-source", dir.file("source.bin"), "--playback-bitrate", "4000", "--latency-ms", "500"},
               extraConfig);
  }

  // A source of `seconds` at `kbps` whose payloads start with their index; returns payloads a second.
  int writeIndexedSource(int kbps, int seconds) {
    const int perSecond = kbps * 1000 / 8 / plb::kPayloadSize;
    const int count = perSecond * seconds;
    std::string indexed(static_cast<size_t>(count) * plb::kPayloadSize, 'x');
    for (int i = 0; i < count; ++i) std::memcpy(&indexed[static_cast<size_t>(i) * plb::kPayloadSize], &i, sizeof i);
    dir.write("source.bin", indexed);
    return perSecond;
  }

  // Reads payloads into `got` (their first four bytes) until `enough` or `seconds` have passed.
  static void readIndices(SRTSOCKET client, std::vector<int>& got, const std::function<bool()>& enough, int seconds) {
    int readTimeoutMs = 500;
    srt_setsockopt(client, 0, SRTO_RCVTIMEO, &readTimeoutMs, sizeof readTimeoutMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[1500];
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
      if (srt_recv(client, buf, sizeof buf) != plb::kPayloadSize) continue;
      int index;
      std::memcpy(&index, buf, sizeof index);
      got.push_back(index);
    }
  }
};

TEST_F(LoopbackPlayback, SrtLiveTransmitReceivesTheServedStreamOverTwoLinks) {
  SKIP_UNLESS_LINUX("srt-live-transmit through a shell");
  start({"127.0.0.1", "127.0.0.2"});
  testing::internal::CaptureStdout();
  const std::string receive =
      "timeout -s INT 8 srt-live-transmit -q -a:no 'srt://127.0.0.1:" + std::to_string(agentPort) +
      "?streamid=studio%23talkback' file://con > got.bin";
  ChildProcess client({"/bin/sh", "-c", receive}, dir.path());
  const size_t want = source.size() + 1316 * 50;  // past one turn of the looped source
  bool enough = waitFor([&] { return readFile(dir.file("got.bin")).size() >= want; }, std::chrono::seconds(8));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(enough) << readFile(dir.file("got.bin")).size() << " bytes\n" << endpoint->output();
  std::string got = readFile(dir.file("got.bin")).substr(0, want);
  std::string expected = source + source.substr(0, want - source.size());
  EXPECT_TRUE(got == expected) << "the stream differs from what the endpoint served";
  EXPECT_EQ(countLines(log, "-- CLIENT REQUEST PLAYBACK DETECTED"), 1);
  EXPECT_EQ(countLines(log, " PLB CONNECT SUCCESS (127.0.0.1 : "), 1);
  EXPECT_EQ(countLines(log, " PLB CONNECT SUCCESS (127.0.0.2 : "), 1);
  EXPECT_EQ(countLines(log, "-- SKIP NUMBER: "), 0);
}

// Makes `listener` listen on loopback `port` with the wire options an endpoint's links use.
bool listenAsEndpoint(SRTSOCKET listener, int port) {
  linksocket::setWireOptions(listener);
  sockaddr_in at;
  ipv4Address("127.0.0.1", static_cast<uint16_t>(port), at);
  return srt_bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != SRT_ERROR &&
         srt_listen(listener, 4) != SRT_ERROR;
}

// A far end that serves numbered packets 1, 2, ... and ends each of the first connections it takes
// after `perConnection` of them, as an endpoint does when it lets a link go.
class ClosingFarEnd {
 public:
  ClosingFarEnd(int port, int perConnection, int closings) : perConnection_(perConnection), closings_(closings) {
    listener_ = srt_create_socket();
    listening_ = listenAsEndpoint(listener_, port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingFarEnd() {
    stop_ = true;
    srt_close(listener_);
    thread_.join();
  }
  bool listening() const { return listening_; }

 private:
  void serve() {
    uint32_t number = 1;
    for (int connection = 0; !stop_; ++connection) {
      SRTSOCKET s = srt_accept(listener_, nullptr, nullptr);
      if (s == SRT_INVALID_SOCK) return;
      const bool last = connection == closings_;
      // libsrt loses what a listener sends within a few ms of its accept, and the link then crawls.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      uint8_t packet[plb::kPacketSize];
      for (int i = 0; i < perConnection_ && !stop_; ++i, ++number) {
        plb::writeHeader(packet, number, 0);
        std::memset(packet + plb::kHeaderSize, static_cast<int>(number & 0xFF), plb::kPayloadSize);
        if (srt_send(s, reinterpret_cast<const char*>(packet), plb::kPacketSize) == SRT_ERROR) break;
      }
      // The endpoint lets a link go at once (no linger), once what it sent is acknowledged.
      size_t blocks = 1, bytes = 0;
      while (!stop_ && (last || (srt_getsndbuffer(s, &blocks, &bytes) >= 0 && blocks > 0)))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      linger none{0, 0};
      srt_setsockopt(s, 0, SRTO_LINGER, &none, sizeof none);
      srt_close(s);
    }
  }

  SRTSOCKET listener_;
  bool listening_ = false;
  const int perConnection_;
  const int closings_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A far end that takes one link and sends numbered packets when the test says so.
class OnDemandFarEnd {
 public:
  explicit OnDemandFarEnd(int port) {
    listener_ = srt_create_socket();
    listening_ = listenAsEndpoint(listener_, port);
    thread_ = std::thread([this] {
      SRTSOCKET s = srt_accept(listener_, nullptr, nullptr);
      // libsrt loses what a listener sends within a few ms of its accept.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      link_ = s;
    });
  }
  ~OnDemandFarEnd() {
    srt_close(listener_);
    thread_.join();
    if (link_ != SRT_INVALID_SOCK) srt_close(link_);
  }
  bool listening() const { return listening_; }
  bool accepted() const { return link_ != SRT_INVALID_SOCK; }
  bool send(uint32_t number) {
    uint8_t packet[plb::kPacketSize];
    plb::writeHeader(packet, number, 0);
    std::memset(packet + plb::kHeaderSize, static_cast<int>(number & 0xFF), plb::kPayloadSize);
    return srt_send(link_, reinterpret_cast<const char*>(packet), plb::kPacketSize) != SRT_ERROR;
  }

 private:
  SRTSOCKET listener_;
  bool listening_ = false;
  std::atomic<SRTSOCKET> link_{SRT_INVALID_SOCK};
  std::thread thread_;
};

// A packet that comes to a group with nothing stored is written to the caller as it arrives. The
// wait is set far beyond the test's bound: a group that slept while idle, or polled with the wait,
// would hold each packet back for it.
TEST_F(LoopbackPlayback, APacketIntoAnIdleGroupIsDeliveredAsItArrives) {
  const int farPort = freeUdpPort();
  OnDemandFarEnd farEnd(farPort);
  ASSERT_TRUE(farEnd.listening());
  destination = "srt://127.0.0.1:" + std::to_string(farPort);
  start({"127.0.0.1"}, "in_wait_ms=30000\nin_wait_max_ms=30000\n");
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("studio#talkback");
  const bool accepted = waitFor([&] { return farEnd.accepted(); }, std::chrono::seconds(5));
  int readTimeoutMs = 5000;  // a sixth of the wait
  srt_setsockopt(client, 0, SRTO_RCVTIMEO, &readTimeoutMs, sizeof readTimeoutMs);
  std::vector<int> got;
  char buf[1500];
  for (uint32_t number = 1; accepted && number <= 3; ++number) {
    // The group has delivered all it had and waits for nothing in particular.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!farEnd.send(number)) break;
    if (srt_recv(client, buf, sizeof buf) != plb::kPayloadSize) break;
    got.push_back(static_cast<uint8_t>(buf[0]));
  }
  srt_close(client);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(accepted) << log;
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << log;
  EXPECT_EQ(countLines(log, "-- SKIP NUMBER: "), 0);
}

// A stop while the links are connected and wait for data ends the group and its links: each link's
// thread wakes at its stop, the group's thread at its next look.
TEST_F(LoopbackPlayback, AStopWhileLinksWaitForDataEndsThem) {
  const int farPort = freeUdpPort();
  OnDemandFarEnd farEnd(farPort);
  ASSERT_TRUE(farEnd.listening());
  destination = "srt://127.0.0.1:" + std::to_string(farPort);
  start({"127.0.0.1"});
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("studio#talkback");
  const bool accepted = waitFor([&] { return farEnd.accepted(); }, std::chrono::seconds(5));
  app->stop();
  const bool released =
      waitFor([] { return PLBLink::instances() == 0 && PLBGroup::instances() <= 1; }, std::chrono::seconds(5));
  std::string log = testing::internal::GetCapturedStdout();
  srt_close(client);
  EXPECT_TRUE(accepted) << log;
  EXPECT_TRUE(released) << PLBLink::instances() << " links left";
  EXPECT_EQ(countLines(log, " PLB CONNECT SUCCESS (127.0.0.1 : "), 1);
  EXPECT_EQ(countLines(log, "-- PBLink STOPPED--: lo"), 1);
  EXPECT_EQ(countLines(log, "-- CLEAR QUEUE: "), 1);
}

// A link the far end closes while the group runs comes back at once, not at the next interface
// check, and the return stream goes on in order with nothing skipped.
TEST_F(LoopbackPlayback, ALinkTheFarEndClosedComesBackAtOnce) {
  // Under Wine the link saw the far end's close late or not at all, or its next connection stalled,
  // in every run; not seen on Linux, not tried on Windows itself.
  SKIP_UNLESS_LINUX("a far end's close seen as libsrt reports it on Linux");
  const int farPort = freeUdpPort();
  ClosingFarEnd farEnd(farPort, 100, 2);
  ASSERT_TRUE(farEnd.listening());
  destination = "srt://127.0.0.1:" + std::to_string(farPort);
  start({"127.0.0.1"});
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("studio#talkback");
  int readTimeoutMs = 500;
  srt_setsockopt(client, 0, SRTO_RCVTIMEO, &readTimeoutMs, sizeof readTimeoutMs);
  int payloads = 0;
  bool inOrder = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  char buf[1500];
  while (payloads < 300 && std::chrono::steady_clock::now() < deadline) {
    int n = srt_recv(client, buf, sizeof buf);
    if (n <= 0) continue;
    ++payloads;
    inOrder = inOrder && n == plb::kPayloadSize && static_cast<uint8_t>(buf[0]) == (payloads & 0xFF);
  }
  srt_close(client);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(payloads, 300) << log;
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(countLines(log, " PLB CONNECT SUCCESS (127.0.0.1 : "), 3);
  EXPECT_EQ(countLines(log, "-- PLB LINK RECONNECT lo in 0 ms"), 1);     // the first at once,
  EXPECT_EQ(countLines(log, "-- PLB LINK RECONNECT lo in 1000 ms"), 1);  // then a back-off
  EXPECT_EQ(countLines(log, "-- SKIP NUMBER: "), 0);
  // The close is read as the connection's end, not found when libsrt has let the socket go: until
  // then the group's thread read nothing, over and over, and no other link was read.
  EXPECT_EQ(countLines(log, "Invalid socket ID"), 0);
}

// A return stream over a 400 ms round trip, the first the endpoint sends to its far address: libsrt
// starts each link blind, so the endpoint lets it go once libsrt has measured the path, the agent
// connects it again at once, and from then on the stream arrives whole. Left as libsrt started it,
// the link carried a few hundred kbit/s for its first ten seconds.
TEST_F(LoopbackPlayback, ALongPathsLinkIsRestartedOnceAndThenCarriesTheStream) {
  SKIP_UNLESS_LINUX("the delay line");
  throughDelayLine(200);
  const int perSecond = writeIndexedSource(2000, 12);  // longer than the test
  startAgent({"127.0.0.1"}, {"--playback-source", dir.file("source.bin"), "--playback-bitrate", "2000"});
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("studio#talkback");
  std::vector<int> got;
  readIndices(
      client, got, [] { return false; }, 8);
  srt_close(client);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got.empty());
  // The last three seconds: every index from there on, in order.
  const int from = got.back() - perSecond * 3;
  int expected = from, missing = 0, outOfOrder = 0;
  for (int index : got) {
    if (index < from) continue;
    if (index < expected) ++outOfOrder;
    missing += std::max(0, index - expected);
    expected = std::max(expected, index + 1);
  }
  endpoint->readAvailable(100);
  // Under load libsrt may not resend before its first acknowledgement, and then there is nothing
  // to restart; a link that crawled instead would leave payloads missing below.
  const int restarts = countLines(endpoint->output(), "-- PLAYBACK LINK RESTART group ");
  EXPECT_LE(restarts, 1) << endpoint->output();
  EXPECT_EQ(countLines(log, "-- PLB LINK RECONNECT lo in 0 ms"), restarts);
  EXPECT_GE(from, 0) << "less than three seconds arrived";
  EXPECT_EQ(missing, 0) << "of the last three seconds' payloads\n" << endpoint->output();
  EXPECT_EQ(outOfOrder, 0);
}

// A return stream over a satellite's round trip (600 ms): a connect takes two round trips, more
// than a playback link's first connect is given, and a link that failed its connect waited for the
// next interface check to fail the same way again.
TEST_F(LoopbackPlayback, APlaybackLinkConnectsOverASatellitesRoundTrip) {
  SKIP_UNLESS_LINUX("the delay line");
  throughDelayLine(300);
  const int perSecond = writeIndexedSource(1000, 30);
  startAgent({"127.0.0.1"}, {"--playback-source", dir.file("source.bin"), "--playback-bitrate", "1000"});
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("studio#talkback");
  std::vector<int> got;
  readIndices(
      client, got, [&] { return static_cast<int>(got.size()) >= perSecond; }, 12);
  srt_close(client);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_GE(static_cast<int>(got.size()), perSecond) << log;
  EXPECT_EQ(countLines(log, "-- PLB CONNECT TIMED OUT lo: trying again with 3000 ms"), 1);
  EXPECT_GE(countLines(log, " PLB CONNECT SUCCESS"), 1);
}

// An endpoint restarted while it serves the return stream numbers it from 1 again. The agent
// follows the new numbering from its first packet instead of dropping every packet as older than
// the last one it delivered, which left the caller connected to a stream that had stopped.
TEST_F(LoopbackPlayback, AStreamAnEndpointRestartNumbersAfreshIsFollowedFromItsStart) {
  SKIP_UNLESS_LINUX("a signal sent to another process");
  // Two seconds of the old stream are about 1,140 packets: more than a stream that is followed again only
  // once the new numbers pass it.
  const int perSecond = writeIndexedSource(6000, 20);
  startAgent({"127.0.0.1"}, {"--playback-source", dir.file("source.bin"), "--playback-bitrate", "6000"});
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("studio#talkback");
  std::vector<int> before, after;
  readIndices(
      client, before, [&] { return !before.empty() && before.back() >= 2 * perSecond; }, 8);
  ASSERT_FALSE(before.empty());
  ASSERT_GE(before.back(), 2 * perSecond) << endpoint->output();
  endpoint->terminate();
  ASSERT_EQ(endpoint->waitExit(), 0) << endpoint->output();
  startEndpoint();
  // The old stream's last packets may still come first.
  auto newStart = [&] { return std::find(after.begin(), after.end(), 0); };
  readIndices(
      client, after, [&] { return newStart() != after.end() && after.back() >= perSecond; }, 8);
  srt_close(client);
  std::string log = testing::internal::GetCapturedStdout();
  auto start = newStart();
  ASSERT_NE(start, after.end()) << "the restarted stream's first packet never arrived; got " << after.size()
                                << " payloads, the first " << (after.empty() ? -1 : after.front()) << "\n"
                                << log;
  int expected = 0;
  for (auto it = start; it != after.end(); ++it) EXPECT_EQ(*it, expected++);
  EXPECT_GE(expected, perSecond);
  EXPECT_EQ(countLines(log, "-- NUMBERS START AGAIN: "), 1) << log;
}

TEST_F(LoopbackPlayback, ClientLeavingStopsTheGroup) {
  start({"127.0.0.1", "127.0.0.2"});
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("studio#talkback");
  char buf[1500];
  int got = 0;
  for (int i = 0; i < 50 && got < 20 * 1316; ++i) {
    int n = srt_recv(client, buf, sizeof buf);
    if (n <= 0) break;
    got += n;
  }
  srt_close(client);
  // The next payload finds the caller gone; the group ends, stops its links and is released.
  app->statisticsPass(0);
  bool ended =
      waitFor([] { return PLBGroup::instances() == 0 || PLBLink::instances() == 0; }, std::chrono::seconds(10));
  // The group may end just after its links are gone: each pass lets go of it once it has.
  int64_t passNs = 0;
  bool released = waitFor(
      [&] {
        app->statisticsPass(passNs += 1'000'000'000);
        return allReleased();
      },
      std::chrono::seconds(10));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_GE(got, 20 * 1316);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(released);
  EXPECT_EQ(countLines(log, "OUT ERROR: left is closed. Shutdown group."), 1);
  EXPECT_EQ(countLines(log, "-- STOP GROUP"), 1);
  EXPECT_EQ(countLines(log, "-- PBLink STOPPED--: lo"), 2);
  EXPECT_EQ(countLines(log, "-- CLEAR QUEUE: "), 1);
}

// A caller that comes right after another left gets the stream at once: the ports the first
// group's links gave back may still be held by libsrt, and a link that could not bind waited
// for the next interface check (20 s).
TEST_F(LoopbackPlayback, ACallerRightAfterAnotherGetsTheStreamAtOnce) {
  start({"127.0.0.1", "127.0.0.2"});
  testing::internal::CaptureStdout();
  auto payloadsFor = [&](SRTSOCKET client) {
    std::vector<int> got;
    readIndices(
        client, got, [&] { return got.size() >= 20; }, 5);
    srt_close(client);
    return static_cast<int>(got.size());
  };
  const int first = payloadsFor(connectCaller("studio#talkback"));
  const bool ended = waitFor([&] {
    app->statisticsPass(0);  // lets go of the ended group
    return PLBGroup::instances() == 0 && PLBLink::instances() == 0;
  });
  const int second = payloadsFor(connectCaller("studio#talkback"));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, 20) << log;
  EXPECT_TRUE(ended);
  EXPECT_EQ(second, 20) << log;
  EXPECT_EQ(countLines(log, " PLB CONNECT SUCCESS"), 4);
  EXPECT_EQ(countLines(log, "FAILED PLB CONNECT"), 0);
}

// Callers that leave while nothing arrives for them (here nothing listens at the destination) end
// their groups by themselves, links included.
TEST_F(LoopbackPlayback, CallersThatLeaveEndTheirGroups) {
  start({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(app->applyConfigText(
      "srt_port=" + std::to_string(agentPort) + "\ndestination=srt://127.0.0.1:" + std::to_string(freeUdpPort()) + "\n",
      false));
  testing::internal::CaptureStdout();
  for (int i = 0; i < 10; ++i) {
    SRTSOCKET client = connectCaller("studio#talkback");
    srt_close(client);
  }
  bool ended = waitFor(
      [&] {
        app->statisticsPass(0);  // lets go of ended groups
        return PLBGroup::instances() == 0 && PLBLink::instances() == 0;
      },
      std::chrono::seconds(10));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended) << PLBGroup::instances() << " groups, " << PLBLink::instances() << " links left";
  EXPECT_EQ(countLines(log, "-- STOP GROUP"), 10);
}

TEST_F(LoopbackPlayback, StopAllWhileLinksConnect) {
  start({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
  // Nothing listens at the destination: every link waits in its connect when the stop comes.
  ASSERT_TRUE(app->applyConfigText(
      "srt_port=" + std::to_string(agentPort) + "\ndestination=srt://127.0.0.1:" + std::to_string(freeUdpPort()) + "\n",
      false));
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("feedbackplay_1");
  ASSERT_TRUE(waitFor([] { return PLBLink::instances() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app->stop();
  bool released = waitFor([] { return PLBLink::instances() == 0; }, std::chrono::seconds(5));
  std::string log = testing::internal::GetCapturedStdout();
  srt_close(client);
  EXPECT_TRUE(released);
  EXPECT_EQ(countLines(log, "-- PBLink STOPPED--: lo"), 3);
  EXPECT_EQ(countLines(log, " PLB CONNECT SUCCESS"), 0);
}

}  // namespace
