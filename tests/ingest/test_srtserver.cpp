#include <gtest/gtest.h>
#include <httplib.h>
#include <srt/srt.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/mainapp.h"
#include "bonding/srtgroup.h"
#include "bonding/srtsender.h"
#include "ingest/srtserver.h"
#include "playback/plbgroup.h"
#include "playback/plblink.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"
#include "support/testcontext.h"
#include "support/testutil.h"

namespace {

class ListenerTest : public testing::Test {
 protected:
  TempDir dir;
  FakeAdapters adapters;
  std::unique_ptr<MainApp> app;
  int port = freeUdpPort();

  void makeApp(int srtPort) {
    dir.write("config.ini", "srt_port=" + std::to_string(srtPort) + "\n");
    MainAppEnv env;
    env.adapters = &adapters;
    env.configPath = [this] { return dir.file("config.ini"); };
    env.startTick = false;
    app = std::make_unique<MainApp>(env);
  }
};

TEST(StreamRouting, PlaybackIds) {
  struct Case {
    const char* id;
    bool playback;
  };
  const Case cases[] = {{"studio#talkback", true},
                        {"feedbackplay_1", true},
                        {"TalkBack", false},
                        {"feedback", false},
                        {"", false},
                        {"cam1", false}};
  for (const auto& c : cases) EXPECT_EQ(streamid::isPlaybackStreamId(c.id), c.playback) << "row: " << c.id;
}

TEST_F(ListenerTest, StartStopStartAgain) {
  makeApp(port);
  testing::internal::CaptureStdout();
  app->start();
  ASSERT_TRUE(waitFor([&] { return app->isRunning(); }));
  app->start();
  app->stop();
  ASSERT_TRUE(waitFor([&] { return !app->isRunning(); }));
  app->start();
  ASSERT_TRUE(waitFor([&] { return app->isRunning(); }));
  app->stop();
  app.reset();  // joins the accept thread
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "SRT START LISTEN " + std::to_string(port)), 2);
  EXPECT_EQ(countLines(log, "WARN: server already started"), 1);
  EXPECT_EQ(countLines(log, "--STOP SERVER"), 2);
  EXPECT_EQ(countLines(log, "server stopped"), 2);
  EXPECT_EQ(countLines(log, "before delete"), 1);
  EXPECT_EQ(countLines(log, "after delete"), 1);
}

TEST(Listener, TakenPortLeavesServiceStopped) {
  HeldUdpPort held;
  TestContext context;
  SRTServer server(context.context);
  testing::internal::CaptureStderr();
  server.start(held.port());
  ASSERT_TRUE(waitFor([&] { return server.runEnded(); }));
  EXPECT_EQ(countLines(testing::internal::GetCapturedStderr(), "srt_bind: "), 1);
  EXPECT_FALSE(server.isRunning());
}

TEST_F(ListenerTest, ConcurrentStartsAndStopsDoNotRace) {
  makeApp(port);
  testing::internal::CaptureStdout();
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) (i + k) % 2 ? app->start() : app->stop();
    });
  for (auto& t : callers) t.join();
  app->start();
  EXPECT_TRUE(waitFor([&] { return app->isRunning(); }));
  app->stop();
  EXPECT_TRUE(waitFor([&] { return !app->isRunning(); }));
  app.reset();
  testing::internal::GetCapturedStdout();
}

// Callers of the listener, as an encoder would connect: true when the handshake was accepted.
bool callListener(int port, const std::string& streamId, const std::string& passphrase = "") {
  SRTSOCKET s = srt_create_socket();
  srt_setsockopt(s, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
  // A full backlog refuses at once; a slow machine (sanitizers, parallel tests) only answers late.
  int connectTimeoutMs = 15000;
  srt_setsockopt(s, 0, SRTO_CONNTIMEO, &connectTimeoutMs, sizeof connectTimeoutMs);
  if (!passphrase.empty())
    srt_setsockopt(s, 0, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size()));
  sockaddr_in to;
  ipv4Address("127.0.0.1", static_cast<uint16_t>(port), to);
  bool ok = srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != SRT_ERROR;
  srt_close(s);
  return ok;
}

class CallerTest : public ListenerTest {
 protected:
  const int acceptedBefore = SRTServer::accepted();
  // The far end of the links: it refuses them at once (a live-mode listener takes no file-mode link),
  // so groups never wait on a connect.
  SRTSOCKET farEnd = SRT_INVALID_SOCK;
  int farPort = 0;
  void startFarEnd() {
    farEnd = srt_create_socket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    int len = sizeof addr;
    srt_bind(farEnd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    srt_getsockname(farEnd, reinterpret_cast<sockaddr*>(&addr), &len);
    farPort = ntohs(addr.sin_port);
    srt_listen(farEnd, 128);
  }

  // Accepted callers become groups; with an uplink they register and can be stopped.
  void startWith(const std::string& extra) {
    startFarEnd();
    AdapterInfo lo;
    lo.name = "lo";
    lo.up = true;
    lo.ipv4 = {"127.0.0.1"};
    adapters.adapters = {lo};
    dir.write("config.ini", "srt_port=" + std::to_string(port) +
                                "\ndestination=srt://127.0.0.1:" + std::to_string(farPort) + "\n" + extra);
    MainAppEnv env;
    env.adapters = &adapters;
    env.configPath = [this] { return dir.file("config.ini"); };
    env.startTick = false;
    app = std::make_unique<MainApp>(env);
    app->refreshInterfaces();
    app->start();
    ASSERT_TRUE(waitFor([&] { return app->isRunning(); }));
  }
  // Accepted callers became groups, which must all have ended before the app goes. The callers
  // have gone, so their groups end by themselves once registered; a stop before a group has
  // registered would miss it. The accept thread is joined too, so its lines are all written.
  void finish(int acceptedCallers = 0) {
    if (!app) return;
    EXPECT_TRUE(waitFor([&] { return SRTServer::accepted() - acceptedBefore >= acceptedCallers; }));
    EXPECT_TRUE(waitFor(
        [&] {
          app->statisticsPass(0);
          return SRTGroup::instances() == 0 && SRTSender::instances() == 0 && PLBGroup::instances() == 0 &&
                 PLBLink::instances() == 0;
        },
        std::chrono::seconds(20)));
    app->stop();
    app.reset();
  }
  void TearDown() override {
    finish();
    if (farEnd != SRT_INVALID_SOCK) srt_close(farEnd);
  }
};

TEST_F(CallerTest, OnlyCallersWithThePassphraseGetIn) {
  startWith("srt_passphrase=correct-horse-battery\nsrt_pbkeylen=24\n");
  struct Case {
    const char* name;
    const char* passphrase;
    bool accepted;
  };
  const Case cases[] = {{"unencrypted", "", false},
                        {"wrong passphrase", "correct-horse-batterz", false},
                        {"right passphrase", "correct-horse-battery", true}};
  testing::internal::CaptureStdout();
  for (const auto& c : cases) EXPECT_EQ(callListener(port, "cam1", c.passphrase), c.accepted) << "row: " << c.name;
  finish(1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "streamid:cam1"), 1);
  EXPECT_EQ(countLines(log, "per enforced encryption"), 2) << log;  // libsrt's line for each refused caller
  // and ours: who it was, and which setting to compare
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(-- CALLER REFUSED from 127\.0\.0\.1:\d+: its passphrase does )"
                                                R"(not match this side's \(srt_passphrase\))")))
      << log;
  EXPECT_EQ(countLines(log, "its passphrase does not match this side's (srt_passphrase)"), 2);
  EXPECT_EQ(log.find("correct-horse-batter"), std::string::npos);
}

TEST(Listener, UnusablePassphraseKeepsTheListenerDown) {
  const int port = freeUdpPort();
  AgentSettings settings;
  settings.srtPassphrase = "short";
  TestContext context(settings);
  SRTServer server(context.context);
  testing::internal::CaptureStdout();
  server.start(port);
  ASSERT_TRUE(waitFor([&] { return server.runEnded(); }));
  EXPECT_FALSE(server.isRunning());
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "the listener does not start unprotected"), 1);
}

// Run in the agent itself: fifty groups at once are its business, not this test process's.
TEST(CallerBurst, FiftyCallersArrivingTogetherAllGetIn) {
  TempDir dir;
  const int srtPort = freeUdpPort();
  // The cap of callers at once is raised: this is about fifty handshakes together, not the cap.
  dir.write("config.ini", "web_port=0\nmax_callers=50\nsrt_port=" + std::to_string(srtPort) +
                              "\ndestination=srt://127.0.0.1:" + std::to_string(freeUdpPort()) + "\n");
  ChildProcess agent({DV_AGENT_PATH}, dir.path());
  // The chosen web port, from the line that holds it alone.
  int webPort = -1;
  ASSERT_TRUE(waitFor([&] {
    agent.readAvailable(50);
    std::string out = agent.output();
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(\]  (\d+)  \S*webserver\.cpp)"))) webPort = std::stoi(m[1]);
    return webPort > 0;
  })) << agent.output();
  httplib::Client web("127.0.0.1", webPort);
  ASSERT_TRUE(web.Post("/api/v2/start"));
  ASSERT_TRUE(agent.waitForOutput("SRT START LISTEN " + std::to_string(srtPort))) << agent.output();
  srt_startup();  // once, before fifty threads would each start libsrt on their own
  std::atomic<int> connected{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 50; ++i)
    callers.emplace_back([&, i] { connected += callListener(srtPort, "burst" + std::to_string(i)) ? 1 : 0; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(connected.load(), 50);
}

TEST_F(CallerTest, StreamIdsTheLinksCannotCarryAreRefusedAtAccept) {
  startWith("");
  const size_t most = streamid::kMaxCallerStreamIdBytes;
  // The longest caller id plus the longest group id still fits a link's stream id.
  EXPECT_EQ(streamid::linkStreamId(std::string(most, 'a'), std::string(streamid::kMaxGroupIdBytes, '9')).size(),
            streamid::kMaxStreamIdBytes);
  struct Case {
    const char* name;
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"longest carried", std::string(most, 'a'), true},
      {"one byte more", std::string(most + 1, 'b'), false},
      {"libsrt's longest", std::string(512, 'c'), false},
      {"a line end inside", "cam\n[2026-01-01.00:00:00]  forged", true},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : cases) EXPECT_EQ(callListener(port, c.id), c.accepted) << "row: " << c.name;
  finish(2);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "-- CALLER REFUSED from 127.0.0.1: stream id of " + std::to_string(most + 1) + " bytes"), 1)
      << log;
  EXPECT_EQ(countLines(log, "-- CALLER REFUSED from 127.0.0.1: stream id of 512 bytes"), 1);
  EXPECT_EQ(countLines(log, "streamid:cam\\n[2026-01-01.00:00:00]  forged"), 1);
  EXPECT_EQ(log.find("\n[2026-01-01.00:00:00]"), std::string::npos);  // no line of its own, from any part
}

}  // namespace
