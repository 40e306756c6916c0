#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/mainapp.h"
#include "bonding/srtgroup.h"
#include "support/loopbackagent.h"
#include "support/testutil.h"
#include "web/documents.h"

namespace {

TEST(SRTGroupRules, LevelsForNewLinks) {
  struct Case {
    const char* name;
    std::vector<bool> active;
    size_t count;
    std::vector<int32_t> levels;
  };
  const Case cases[] = {
      {"two levels, three new", {false, false}, 3, {0, 1, 0}},
      {"level 1 served", {false, true, false}, 2, {0, 2}},
      {"all served", {true}, 2, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(SRTGroup::levelsForNewLinks(c.active, c.count), c.levels) << "row: " << c.name;
}

TEST(SRTGroupRules, ChooseLinkByExpectedArrival) {
  using C = SRTGroup::Candidate;
  const double inf = SRTGroup::kNever;
  struct Case {
    const char* name;
    std::vector<C> links;
    int chosen;
  };
  const Case cases[] = {
      {"earliest arrival", {{true, 80, 900}, {true, 12, 905}, {true, 60, 900}}, 1},
      {"about equal: the one idle longest", {{true, 12, 990}, {true, 25, 970}, {true, 60, 910}}, 1},
      {"a full tie keeps the first", {{true, 12, 970}, {true, 12, 970}}, 0},
      {"out of service or full passed over", {{false, 1, 900}, {true, 90, 950}}, 1},
      {"beyond the budget takes nothing", {{true, 401, 0}, {true, inf, 0}}, -1},
      {"at the budget still takes", {{true, 400, 900}}, 0},
      {"idle for long but later: not given the chunk", {{true, 12, 990}, {true, 300, 700}}, 0},
      {"none", {}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(SRTGroup::chooseLink(c.links, 400), c.chosen) << "row: " << c.name;
}

// An idle link is tested with a copy, never with the only one: the chunk itself goes where it is
// expected first, and the probe to another link.
TEST(SRTGroupRules, ProbeIdleLinksWithACopy) {
  using C = SRTGroup::Candidate;
  struct Case {
    const char* name;
    std::vector<C> links;
    int chosen;
    int probed;
  };
  const Case cases[] = {
      {"idle too long: probed", {{true, 12, 990}, {true, 300, 700}}, 0, 1},
      {"idle and slow: probed all the same", {{true, 12, 990}, {true, 5000, 100}}, 0, 1},
      {"never given anything: probed", {{true, 12, 990}, {true, 100, INT64_MIN}}, 0, 1},
      {"the idlest of two", {{true, 12, 990}, {true, 40, 600}, {true, 40, 500}}, 0, 2},
      {"the chosen link is not its own probe", {{true, 12, 100}}, 0, -1},
      {"given something lately: not probed", {{true, 12, 990}, {true, 40, 800}}, 0, -1},
      {"out of service or full: not probed", {{true, 12, 990}, {false, 30, 100}}, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SRTGroup::chooseLink(c.links, 1000), c.chosen) << "row: " << c.name;
    EXPECT_EQ(SRTGroup::probeLink(c.links, c.chosen, 1000), c.probed) << "row: " << c.name;
  }
}

TEST(SRTGroupRules, TooLateForTheBudget) {
  struct Case {
    const char* name;
    double age, best;
    bool resend, late;
  };
  const Case cases[] = {
      {"fresh chunk", 10, 20, false, false},
      {"waited too long", 390, 20, false, true},
      {"no link in service yet", 399, 0, false, false},
      {"no link for the whole budget", 401, 0, false, true},
      {"resend gets a second budget", 700, 20, true, false},
      {"resend past both", 790, 20, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SRTGroup::tooLate(c.age, c.best, 400, c.resend), c.late) << "row: " << c.name;
}

TEST(SRTGroupRules, LinkStreamId) {
  EXPECT_EQ(SRTGroup::linkStreamId("studio1", "2204519276288-1717400000"),
            "studio1#2204519276288-1717400000#davizar7829");
}

class LoopbackBonding : public LoopbackAgent {
 protected:
  void start(const std::string& extraConfig = "") {
    startAgent({"127.0.0.1"}, {"--output", dir.file("out.bin"), "--latency-ms", "500"}, extraConfig);
  }

  // A live caller with a stream id that sends `messages` of 1316 bytes and leaves.
  void callAndSend(const std::string& streamId, int messages) {
    SRTSOCKET s = connectCaller(streamId);
    std::vector<char> msg(1316, 'x');
    for (int i = 0; i < messages; ++i) srt_sendmsg2(s, msg.data(), static_cast<int>(msg.size()), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    srt_close(s);
  }
};

TEST_F(LoopbackBonding, SrtLiveTransmitStreamArrivesByteForByte) {
  SKIP_UNLESS_LINUX("srt-live-transmit through a shell");
  start();
  std::vector<uint8_t> input(1316 * 1200);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 131 + i / 1316);
  dir.write("in.bin", std::string(input.begin(), input.end()));
  // srt-live-transmit drops what it reads before it is connected and does not end at the end of
  // its input: the data starts a second late and the relay is stopped after it.
  const std::string push =
      "(sleep 1; " + std::string(DV_PACER_PATH) + " 8000 < in.bin; sleep 2) | timeout -s INT 6 " +
      "srt-live-transmit -q -a:no -chunk:1316 file://con 'srt://127.0.0.1:" + std::to_string(agentPort) +
      "?streamid=cam1'";
  testing::internal::CaptureStdout();
  ChildProcess pusher({"/bin/sh", "-c", push}, dir.path());
  EXPECT_EQ(pusher.waitExit(std::chrono::seconds(20)), 124) << pusher.output();
  bool complete =
      waitFor([&] { return readFile(dir.file("out.bin")).size() >= input.size(); }, std::chrono::seconds(15));
  // The group closes its links after the far end has acknowledged everything; once it is released
  // (it leaves the registry at a statistics pass) its last lines are written.
  bool released = waitFor(
      [&] {
        app->statisticsPass(0);
        return allReleased();
      },
      std::chrono::seconds(15));
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(complete) << readFile(dir.file("out.bin")).size() << " bytes out\n" << endpoint->output();
  EXPECT_TRUE(released);
  EXPECT_TRUE(readFile(dir.file("out.bin")) == std::string(input.begin(), input.end()));
  EXPECT_EQ(countLines(log, "streamid:cam1"), 1);
  EXPECT_EQ(countLines(log, " CONNECT SUCCESS (127.0.0.1 : "), 1);
  EXPECT_EQ(countLines(log, "close incoming socket"), 1);
  EXPECT_EQ(countLines(log, "CLOSE SENDER 127.0.0.1 : "), 1);
}

TEST_F(LoopbackBonding, RoutingByStreamIdAndBackupLevels) {
  struct Case {
    const char* name;
    const char* streamId;
    const char* backup;
    int sendingLoops;  // -1: playback
    bool capped;
  };
  const Case cases[] = {
      {"playback", "studio#talkback", "1", -1, false},
      {"playback prefix", "feedbackplay_1", "1", -1, false},
      {"letter case", "TalkBack", "1", 1, false},
      {"backup 0", "cam", "0", 1, false},
      {"backup -3", "cam", "-3", 1, false},
      {"backup 11 capped", "cam", "11", 10, true},
      {"backup 2", "cam", "2", 2, false},
  };
  start();
  for (const auto& c : cases) {
    ASSERT_TRUE(app->applyConfigText(baseConfig() + "backup=" + c.backup + "\n", false));
    testing::internal::CaptureStdout();
    callAndSend(c.streamId, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the group ends after its caller
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countLines(log, std::string("streamid:") + c.streamId), 1) << "row: " << c.name;
    EXPECT_EQ(countLines(log, "-- CLIENT REQUEST PLAYBACK DETECTED"), c.sendingLoops < 0 ? 1 : 0) << "row: " << c.name;
    EXPECT_EQ(countLines(log, "-- sending loop START for "), std::max(c.sendingLoops, 0)) << "row: " << c.name;
    EXPECT_EQ(countLines(log, "WARN: backup 11 is above 10, using 10"), c.capped ? 1 : 0) << "row: " << c.name;
  }
}

// Callers that come and go at once leave no link open at either end and nothing behind in the agent.
// Callers beyond max_callers are refused with a line naming them, at their handshake or, when
// they came together, as they are accepted; the callers served meanwhile carry on.
TEST_F(LoopbackBonding, CallersBeyondTheCapAreRefusedAndTheOthersCarryOn) {
  // Under ThreadSanitizer and under Wine a served caller's first link connect fails in the burst of
  // refused callers, and its back-off outlasts the waits here.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "too slow under ThreadSanitizer for a link's first connect in a burst of callers";
#endif
  SKIP_UNLESS_LINUX("a link's first connect that keeps up with a burst of callers");
  startAgent({"127.0.0.1"}, {"--output", dir.file("rec-{stream}.bin"), "--latency-ms", "300"}, "max_callers=2\n");
  const int before = SRTServer::accepted();
  testing::internal::CaptureStdout();
  SRTSOCKET a = connectCaller("camA"), b = connectCaller("camB");
  ASSERT_TRUE(waitFor([&] { return SRTServer::accepted() - before == 2; }));
  // A caller that may be refused: no socket then.
  auto tryCaller = [&](const std::string& id) {
    SRTSOCKET s = srt_create_socket();
    srt_setsockopt(s, 0, SRTO_STREAMID, id.data(), static_cast<int>(id.size()));
    sockaddr_in to;
    ipv4Address("127.0.0.1", static_cast<uint16_t>(agentPort), to);
    if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != SRT_ERROR) return s;
    srt_close(s);
    return SRT_INVALID_SOCK;
  };
  // Four more at once: the hook may let some through before the served ones are counted.
  std::vector<SRTSOCKET> extra(4, SRT_INVALID_SOCK);
  {
    std::vector<std::thread> callers;
    for (size_t i = 0; i < extra.size(); ++i)
      callers.emplace_back([&, i] { extra[i] = tryCaller("extra" + std::to_string(i)); });
    for (auto& t : callers) t.join();
  }
  bool allRefused = waitFor([&] {
    for (SRTSOCKET s : extra)
      if (s != SRT_INVALID_SOCK && srt_getsockstate(s) == SRTS_CONNECTED) return false;
    return true;
  });
  // The served callers' links reach the endpoint, and their streams come out there. Under a
  // sanitizer a first connect in the burst may time out and come up at its retry.
  bool linksUp = waitFor(
      [&] {
        endpoint->readAvailable(0);
        return countLines(endpoint->output(), "-- LINK UP") >= 2;
      },
      std::chrono::seconds(15));
  const std::vector<char> msg(1316, 'x');
  for (int i = 0; i < 100; ++i)
    for (SRTSOCKET s : {a, b}) srt_sendmsg2(s, msg.data(), static_cast<int>(msg.size()), nullptr);
  bool flowing = waitFor(
      [&] {
        endpoint->readAvailable(0);
        // The packetizer keeps the last part of a chunk until more comes.
        return readFile(dir.file("rec-camA.bin")).size() >= 90u * 1316 &&
               readFile(dir.file("rec-camB.bin")).size() >= 90u * 1316;
      },
      std::chrono::seconds(10));
  const int served = SRTServer::accepted() - before;
  // One leaves: its place is free once its group has ended.
  srt_close(a);
  bool next = waitFor(
      [&] {
        SRTSOCKET c = tryCaller("camC");
        // Let in at the handshake and still there once accepted.
        bool in = c != SRT_INVALID_SOCK &&
                  waitFor([&] { return SRTServer::accepted() - before == 3; }, std::chrono::milliseconds(500));
        if (c != SRT_INVALID_SOCK) srt_close(c);
        return in;
      },
      std::chrono::seconds(10));
  srt_close(b);
  for (SRTSOCKET s : extra)
    if (s != SRT_INVALID_SOCK) srt_close(s);
  // The last caller's group may register only now: it is let go of once it has ended.
  bool released = waitFor(
      [&] {
        app->statisticsPass(0);
        return allReleased();
      },
      std::chrono::seconds(15));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(released);
  EXPECT_TRUE(allRefused);
  EXPECT_TRUE(linksUp) << endpoint->output();
  EXPECT_TRUE(flowing) << endpoint->output() << log;
  EXPECT_EQ(served, 2);
  EXPECT_TRUE(next);
  EXPECT_GE(countLines(log, ": 2 callers are served already, max_callers is 2"), 4) << log;
  EXPECT_GE(countLines(log, "-- CALLER REFUSED from 127.0.0.1:"), 4);
}

TEST_F(LoopbackBonding, CallersThatLeaveAtOnceLeaveNoLinkOpen) {
  startAgent({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {"--output", dir.file("out.bin")});
  testing::internal::CaptureStdout();
  // Some leave while their links connect, some once the links are up.
  for (int i = 0; i < 10; ++i) {
    SRTSOCKET s = connectCaller("cam" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    srt_close(s);
  }
  bool released = waitFor(
      [&] {
        app->statisticsPass(0);  // lets go of ended groups
        return allReleased();
      },
      std::chrono::seconds(15));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(released) << SRTGroup::instances() << " groups, " << SRTSender::instances() << " links left";
  bool closed = waitFor(
      [&] {
        endpoint->readAvailable(50);
        return countLines(endpoint->output(), "-- LINK UP ") == countLines(endpoint->output(), "-- LINK DOWN ");
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(closed) << countLines(endpoint->output(), "-- LINK UP ") << " links up at the endpoint, "
                      << countLines(endpoint->output(), "-- LINK DOWN ") << " down";
  EXPECT_GT(countLines(endpoint->output(), "-- LINK UP "), 0);
  EXPECT_EQ(countLines(log, "close incoming socket"), 10);
}

// A link over a 400 ms round trip, the first in this process to its far address: libsrt starts it
// blind, so it reconnects once; from then on it carries a 2 Mbit/s stream whole. Left as libsrt
// started it, it carried a few hundred kbit/s for its first ten seconds.
TEST_F(LoopbackBonding, ALongPathsFirstLinkReconnectsOnceAndThenCarriesTheStream) {
  SKIP_UNLESS_LINUX("the delay line");
  throughDelayLine(200);
  startAgent({"127.0.0.1"}, {"--output", dir.file("out.bin")});  // the endpoint at its default wait
  testing::internal::CaptureStdout();
  SRTSOCKET caller = connectCaller("cam1");
  // 190 numbered payloads a second for 8 s.
  const int total = 190 * 8;
  std::vector<char> msg(1316, 'x');
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    srt_sendmsg2(caller, msg.data(), static_cast<int>(msg.size()), nullptr);
    next += std::chrono::microseconds(1000000 / 190);
    std::this_thread::sleep_until(next);
  }
  const int lastThreeSeconds = total - 190 * 3;
  std::vector<bool> arrived(total, false);
  auto tailComplete = [&] {
    std::string out = readFile(dir.file("out.bin"));
    for (size_t at = 0; at + 1316 <= out.size(); at += 1316) {
      int i = -1;
      std::memcpy(&i, out.data() + at, sizeof i);
      if (i >= 0 && i < total) arrived[static_cast<size_t>(i)] = true;
    }
    return std::all_of(arrived.begin() + lastThreeSeconds, arrived.end(), [](bool a) { return a; });
  };
  bool complete = waitFor(tailComplete, std::chrono::seconds(5));
  srt_close(caller);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "-- LINK RESTART lo 127.0.0.1: libsrt began at 100 ms round trip on a "), 1) << log;
  EXPECT_TRUE(complete) << std::count(arrived.begin() + lastThreeSeconds, arrived.end(), false)
                        << " of the last three seconds' payloads missing";
}

// The stream reaches the endpoint while the endpoint acknowledges it: with the endpoint gone the
// camera is still in and the link still sends, but nothing is delivered and the stream no longer
// counts as reaching it.
TEST_F(LoopbackBonding, ReachingTheEndpointFollowsItsAcknowledgements) {
  start();
  SRTSOCKET caller = connectCaller("cam1");
  ASSERT_NE(caller, SRT_INVALID_SOCK);
  std::atomic<bool> sending{true};
  std::thread camera([&] {
    // About 2 Mbit/s, until told to stop.
    std::vector<char> msg(1316, 'x');
    auto next = std::chrono::steady_clock::now();
    while (sending) {
      srt_sendmsg2(caller, msg.data(), static_cast<int>(msg.size()), nullptr);
      next += std::chrono::microseconds(1000000 / 190);
      std::this_thread::sleep_until(next);
    }
  });
  auto state = [&] {
    OperatorState s;
    s.agent = app->agentStatus();
    return nlohmann::json::parse(operatorStateDocument(s));
  };
  nlohmann::json d;
  bool reached = waitFor(
      [&] {
        d = state();
        return d["reaching_endpoint"] == true && d["totals"]["delivered_kbps"].get<double>() > 1000;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(reached) << d.dump();
  if (reached) {
    EXPECT_EQ(d["links"][0]["state"], "up");
    EXPECT_GT(d["links"][0]["delivered_kbps"].get<double>(), 1000);
    EXPECT_LT(d["endpoint_ack_age_ms"].get<int64_t>(), 2000);
    EXPECT_GT(d["delay_estimate_ms"].get<double>(), 0);
  }
  // Gone as a crashed or unplugged endpoint goes (a console stop does not reach it under Wine).
  endpoint.reset();
  bool lost = waitFor(
      [&] {
        d = state();
        return d["reaching_endpoint"] == false && d["totals"]["delivered_kbps"].get<double>() == 0;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(lost) << d.dump();
  EXPECT_EQ(d["live"], true);  // the camera is still in
  EXPECT_NE(d["not_reaching_reason"], "");
  sending = false;
  camera.join();
  srt_close(caller);
}

TEST_F(LoopbackBonding, StopEndsASilentCallersGroup) {
  start();
  testing::internal::CaptureStdout();
  SRTSOCKET s = connectCaller("quiet");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the group spawns and registers
  app->stop();
  bool closed = waitFor([&] { return srt_getsockstate(s) > SRTS_CONNECTED; }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = testing::internal::GetCapturedStdout();
  srt_close(s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(countLines(log, "close incoming socket"), 1);
  EXPECT_EQ(countLines(log, "-- sending loop STOP for 0"), 1);
}

TEST_F(LoopbackBonding, AgentEndingLeavesNoGroupBehind) {
  // No usable interface: a sending and a playback caller's groups wait for one, not yet
  // registered, while their callers stay connected.
  startAgent({}, {"--output", dir.file("out.bin")});
  SRTSOCKET sender = connectCaller("cam1");
  SRTSOCKET talkback = connectCaller("talkback");
  ASSERT_TRUE(waitFor([] { return SRTGroup::instances() == 1 && PLBGroup::instances() == 1; }));
  app.reset();
  // The agent's end has joined the groups' threads: nothing of them runs on without it.
  EXPECT_EQ(SRTGroup::instances(), 0);
  EXPECT_EQ(PLBGroup::instances(), 0);
  srt_close(sender);
  srt_close(talkback);
}

}  // namespace
