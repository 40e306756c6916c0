#include <gtest/gtest.h>

#include <thread>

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
