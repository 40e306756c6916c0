#include <gtest/gtest.h>

#include <thread>

#include "app/mainapp.h"
#include "ingest/srtserver.h"
#include "stream/streamid.h"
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

TEST_F(ListenerTest, TakenPortLeavesServiceStopped) {
  HeldUdpPort held;
  makeApp(held.port());
  SRTServer server;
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

}  // namespace
