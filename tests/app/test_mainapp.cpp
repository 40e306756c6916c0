/*
 * Tests MainApp and the parts it drives: per-interface destination choice, autostart of the SRT
 * listener, the port pool, the interface scan and filter, the status report and its events, the
 * tick schedule, stop and settings snapshots. The fixture builds a MainApp over fake adapters, a
 * config.ini in a TempDir and a clock the test moves by hand. FakeGroup stands in for a stream
 * group and counts the calls the app makes on it. Tests call onTick with tick numbers themselves,
 * and registerGroup's second argument separates sender groups from playback groups.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/interfacefilter.h"
#include "app/mainapp.h"
#include "stream/srtutils.h"
#include "support/testutil.h"

namespace {

class MainAppTest : public testing::Test {
 protected:
  TempDir dir;
  FakeAdapters adapters;
  std::unique_ptr<MainApp> app;

  void makeApp(const std::string& config, int autostartDefault = 0) {
    app.reset();  // one agent at a time: it publishes itself as the global state
    dir.write("config.ini", config);
    MainAppEnv env;
    env.autostartDefault = autostartDefault;
    env.adapters = &adapters;
    env.configPath = [this] { return dir.file("config.ini"); };
    env.startTick = false;
    // The app reads time through this lambda, so adding to clockMs moves its clock.
    env.clockMs = [this] { return clockMs.load(); };
    app = std::make_unique<MainApp>(env);
  }
  std::atomic<int64_t> clockMs{1'700'000'000'000};
};

// bad marks rows where an error line is expected and the default destination is used.
struct DestCase {
  const char* name;
  const char* config;
  const char* key;
  const char* host;
  uint32_t port;
  bool bad;
};

TEST_F(MainAppTest, DestinationFor) {
  const DestCase cases[] = {
      {"scheme", "destination=srt://10.1.1.1:7000", "eth0", "10.1.1.1", 7000, false},
      {"no scheme", "destination=10.1.1.1:7000", "eth0", "10.1.1.1", 7000, false},
      {"blanks around colon", "destination=srt://example : 7000", "eth0", "example", 7000, false},
      {"default: the endpoint's port here", "x=1", "eth0", "127.0.0.1", 9000, false},
      {"host name", "destination=srt://studio.example:9000", "eth0", "studio.example", 9000, false},
      {"per interface, key lower-cased", "wi-fi=srt://5.6.7.8:9000\ndestination=1.1.1.1:1", "Wi-Fi", "5.6.7.8", 9000,
       false},
      {"other interface", "wi-fi=srt://5.6.7.8:9000\ndestination=1.1.1.1:1", "eth0", "1.1.1.1", 1, false},
      {"no port", "destination=srt://10.1.1.1", "eth0", "127.0.0.1", 9000, true},
      {"ipv6", "destination=srt://[::1]:9000", "eth0", "127.0.0.1", 9000, true},
      {"three pieces", "destination=srt://a:1:2", "eth0", "127.0.0.1", 9000, true},
      {"udp", "destination=udp://10.1.1.1:7000", "eth0", "127.0.0.1", 9000, true},
      {"port not a number", "destination=srt://10.1.1.1:abc", "eth0", "127.0.0.1", 9000, true},
      {"port out of range", "destination=srt://10.1.1.1:70000", "eth0", "127.0.0.1", 9000, true},
  };
  for (const auto& c : cases) {
    makeApp(c.config);
    testing::internal::CaptureStdout();
    // settings() hands out the current snapshot; destinationFor reads only that snapshot.
    const Destination d = app->settings()->destinationFor(c.key);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.host, c.host) << "row: " << c.name;
    EXPECT_EQ(d.port, c.port) << "row: " << c.name;
    EXPECT_EQ(countLines(log, "--ERROR: bad destination  "), c.bad ? 1 : 0) << "row: " << c.name;
  }
}

// An unattended unit listens from its start: a real caller gets through without a Start.
TEST_F(MainAppTest, AutostartStartsTheListener) {
  // commandLine is passed as autostartDefault. The rows show that autostart in config.ini
  // overrides it, and a bad value falls back to it.
  struct Case {
    const char* name;
    const char* line;
    int commandLine;  // the default --autostart gives
    bool listening;
  };
  const Case cases[] = {
      {"not set: as before", "", 0, false},
      {"on", "autostart=1\n", 0, true},
      {"off", "autostart=0\n", 0, false},
      {"the unit's --autostart", "", 1, true},
      {"config.ini keeps it off under --autostart", "autostart=0\n", 1, false},
      {"a bad value falls back", "autostart=yes\n", 0, false},
      {"a bad value under --autostart", "autostart=yes\n", 1, true},
  };
  for (const auto& c : cases) {
    // A free port per row, so each row's listener can bind.
    const int port = freeUdpPort();
    makeApp("srt_port=" + std::to_string(port) + "\n" + c.line, c.commandLine);
    if (c.listening) {
      // The listener starts on its own after construction, so the test polls until it runs.
      ASSERT_TRUE(waitFor([&] { return app->isRunning(); })) << "row: " << c.name;
    } else {
      EXPECT_FALSE(app->isRunning()) << "row: " << c.name;
      continue;
    }
    SRTSOCKET caller = srt_create_socket();
    const std::string streamId = "talkback";  // a playback caller: it needs no interface to be served
    srt_setsockopt(caller, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
    sockaddr_in to;
    ASSERT_TRUE(ipv4Address("127.0.0.1", static_cast<uint16_t>(port), to));
    // The connect succeeds only if a listener on that port accepts the caller.
    EXPECT_NE(srt_connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof to), SRT_ERROR)
        << "row: " << c.name << ": " << srt_getlasterror_str();
    srt_close(caller);
  }
  app.reset();
}

// Pool ports start at srt_port + 10, so 9011. Released ports are handed out again in the order
// they were released, 9012 before 9011. Fresh ports then continue after the highest one given:
// p[3] took 9014, so the next is 9015.
TEST_F(MainAppTest, PortPoolReusesOldestReleasedFirst) {
  makeApp("srt_port=9001");
  IPortPool& pool = app->portPool();
  uint32_t p[4];
  for (auto& x : p) x = pool.acquire();
  EXPECT_EQ(p[0], 9011u);
  EXPECT_EQ(p[1], 9012u);
  EXPECT_EQ(p[2], 9013u);
  pool.release(9012);
  pool.release(9011);
  uint32_t a = pool.acquire();
  uint32_t b = pool.acquire();
  uint32_t c = pool.acquire();
  EXPECT_EQ(a, 9012u);
  EXPECT_EQ(b, 9011u);
  EXPECT_EQ(c, 9015u);
}

// The start is masked to 16 bits: (65530 + 10) & 0xFFFF = 4. From 65500 the pool starts at 65510,
// so got[0] to got[25] are 65510 to 65535 and got[26] wraps back to 65510.
TEST_F(MainAppTest, PortPoolMasksAndNeverExceeds65535) {
  makeApp("srt_port=65530");
  uint32_t port = app->portPool().acquire();
  EXPECT_EQ(port, 4u);  // (65530 + 10) & 0xFFFF

  makeApp("srt_port=65500");
  std::vector<uint32_t> got;
  for (int i = 0; i < 30; ++i) {
    port = app->portPool().acquire();
    got.push_back(port);
  }
  EXPECT_EQ(got[25], 65535u);
  EXPECT_EQ(got[26], 65510u);  // wraps to the first pool port
}

// listenerPort warns once about the bad srt_port and uses 9001. intSetting returns the fallback
// its caller gives, 10 or 7, not a per-key default.
TEST_F(MainAppTest, BadNumbersFallBackWithWarning) {
  makeApp("srt_port=abc\nq_limit_mb=zz");
  testing::internal::CaptureStdout();
  EXPECT_EQ(app->listenerPort(), 9001);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "WARN: bad value of srt_port"), 1);
  EXPECT_EQ(countLines(log, "LISTENER PORT:9001"), 1);
  EXPECT_EQ(intSetting(*app, "q_limit_mb", 10), 10);
  EXPECT_EQ(intSetting(*app, "srt_port", 7), 7);
}

// Builds one scanned adapter; by default it is up and not loopback.
AdapterInfo adapter(const std::string& name, std::vector<std::string> ips, bool up = true, bool loopback = false) {
  AdapterInfo a;
  a.name = name;
  a.ipv4 = std::move(ips);
  a.up = up;
  a.loopback = loopback;
  return a;
}

// One entry for each IPv4 address of an adapter that is up and not loopback, in scan order; an
// adapter without IPv4 gives none.
TEST(InterfaceFilter, UsableEntries) {
  auto entries = usableEntries({adapter("lo", {"127.0.0.1"}, true, true), adapter("eth0", {"192.168.1.5", "10.0.0.5"}),
                                adapter("down", {"10.9.9.9"}, false), adapter("v6only", {})});
  InterfaceList expected{{"eth0", "192.168.1.5"}, {"eth0", "10.0.0.5"}};
  EXPECT_EQ(entries, expected);
}

// filterInterfaces drops names beginning with lower-case "tun" but keeps "TUN0". It drops names
// equal to an item of the comma-separated ignore list, compared case-sensitively with the item's
// blanks trimmed, and drops blank names. Other names are kept untrimmed.
TEST(InterfaceFilter, TunnelsAndIgnored) {
  struct Case {
    const char* name;
    const char* ignore;
    InterfaceList scanned;
    InterfaceList expected;
  };
  const Case cases[] = {
      {"tunnels", "", {{"tun0", "1.1.1.1"}, {"tunnel 2", "1.1.1.2"}, {"TUN0", "1.1.1.3"}}, {{"TUN0", "1.1.1.3"}}},
      {"ignore list",
       "Wi-Fi, Ethernet 2",
       {{"Wi-Fi", "1"}, {"Ethernet 2", "2"}, {"Ethernet", "3"}},
       {{"Ethernet", "3"}}},
      {"ignore is case-sensitive", "wi-fi", {{"Wi-Fi", "1"}}, {{"Wi-Fi", "1"}}},
      {"blank name left out", "", {{" ", "1"}, {"eth0", "2"}}, {{"eth0", "2"}}},
      {"untrimmed name kept as is", "", {{" eth0 ", "2"}}, {{" eth0 ", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterInterfaces(c.scanned, c.ignore), c.expected) << "row: " << c.name;
}

// refreshInterfaces returns true and logs a change only when the filtered list differs, and a new
// order counts as a change. ignore=wlan0 keeps wlan0 out throughout.
TEST_F(MainAppTest, RefreshLogsOnlyChanges) {
  makeApp("ignore=wlan0");
  adapters.adapters = {adapter("eth0", {"10.0.0.1"}), adapter("wlan0", {"10.0.1.1"}), adapter("usb0", {"10.0.2.1"})};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(app->refreshInterfaces());
  EXPECT_FALSE(app->refreshInterfaces());
  std::swap(adapters.adapters[0], adapters.adapters[2]);  // same entries, other order
  EXPECT_TRUE(app->refreshInterfaces());
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "-- CHANGE IFACES DETECTED --"), 2);
  InterfaceList expected{{"usb0", "10.0.2.1"}, {"eth0", "10.0.0.1"}};
  EXPECT_EQ(app->interfaces(), expected);
}

// Records each call the app makes; stop also ends the group, so isLive turns false.
class FakeGroup : public IStreamGroup {
 public:
  std::atomic<bool> live{true};
  std::atomic<int> stops{0}, stats{0}, resets{0};
  int64_t lastLimit = 0;
  void stop() override {
    ++stops;
    live = false;
  }
  bool isLive() const override { return live; }
  void collectStats() override { ++stats; }
  void autoResetQueues(int64_t limit) override {
    ++resets;
    lastLimit = limit;
  }
  GroupStatus status;  // what describe adds, when `live`
  bool playback = false;
  // Adds a playback entry or the whole status, depending on playback; whether it is called at all
  // is up to the app.
  void describe(StreamStatus& s) const override {
    if (playback)
      s.playback.push_back({status.input.streamId, 1, 2, 3, 4});
    else
      s.groups.push_back(status);
  }
};

// uptimeMs is the clock's advance since construction (1500). running stays false because nothing
// started the listener. Only live groups are described. watchStatus turns status changes into
// events, listed newest first: the sender's input appearing gives stream_started, and its eth0
// link being up gives "Link eth0 up".
TEST_F(MainAppTest, AgentStatusGathersGroupsInterfacesAndEvents) {
  makeApp("x=1");
  adapters.adapters = {adapter("eth0", {"10.0.0.1"}), adapter("usb0", {"10.0.2.1"})};
  app->refreshInterfaces();
  auto sender = std::make_shared<FakeGroup>();
  auto ended = std::make_shared<FakeGroup>();
  ended->live = false;
  auto plb = std::make_shared<FakeGroup>();
  plb->playback = true;
  plb->status.input.streamId = "talk";
  sender->status.input = {true, "127.0.0.1:5000", "cam1", 10, 1};
  LinkStatus link;
  link.iface = "eth0";
  link.state = "up";
  sender->status.links = {link};
  app->registerGroup(sender, true);
  app->registerGroup(ended, true);
  app->registerGroup(plb, false);

  clockMs += 1500;
  app->watchStatus();
  AgentStatus s = app->agentStatus();
  EXPECT_EQ(s.uptimeMs, 1500);
  EXPECT_EQ(s.nowMs, 1'700'000'001'500);
  EXPECT_FALSE(s.running);
  InterfaceList expected{{"eth0", "10.0.0.1"}, {"usb0", "10.0.2.1"}};
  EXPECT_EQ(s.interfaces, expected);
  ASSERT_EQ(s.stream.groups.size(), 1u);  // the ended group is not described
  EXPECT_EQ(s.stream.groups[0].input.streamId, "cam1");
  ASSERT_EQ(s.stream.playback.size(), 1u);
  EXPECT_EQ(s.stream.playback[0].streamId, "talk");
  ASSERT_EQ(s.events.size(), 2u);  // newest first
  EXPECT_EQ(s.events[0].text, "Link eth0 up");
  EXPECT_EQ(s.events[1].kind, "stream_started");
  EXPECT_EQ(s.events[1].timeMs, 1'700'000'001'500);
  // The v2 document's event texts are not touched.
  EXPECT_EQ(app->recentLogJson(), "[]");

  // A tick watches too: the caller stopping is an event at the next tick.
  sender->status.input.present = false;
  clockMs += 1000;
  testing::internal::CaptureStdout();
  // The tick runs the same watch, so the event time is the clock at that tick: 1500 + 1000 ms
  // after the start.
  app->onTick(1);
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "-- Stream \"cam1\" stopped"), 1);
  s = app->agentStatus();
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].kind, "stream_stopped");
  EXPECT_EQ(s.events[0].timeMs, 1'700'000'002'500);
}

// Over ticks 0 to 120, stats are collected every 5th tick (25 calls) on live sender groups and on
// playback groups. Queue limits are set every 60th tick (3 calls) on sender groups only, in bytes:
// 1 MB is 1048576. The adapter appears at tick 3.
TEST_F(MainAppTest, TickSchedule) {
  makeApp("q_limit_mb=1");
  auto sender = std::make_shared<FakeGroup>();
  auto ended = std::make_shared<FakeGroup>();
  ended->live = false;
  auto plb = std::make_shared<FakeGroup>();
  app->registerGroup(sender, true);
  app->registerGroup(ended, true);
  app->registerGroup(plb, false);

  adapters.adapters = {};
  for (uint64_t t = 0; t <= 120; ++t) {
    if (t == 3) adapters.adapters = {adapter("eth0", {"10.0.0.1"})};
    app->onTick(t);
  }
  // stats at 0,5,...,120; limit at 0,60,120; ended sender groups skipped, playback always visited
  EXPECT_EQ(sender->stats, 25);
  EXPECT_EQ(plb->stats, 25);
  EXPECT_EQ(ended->stats, 0);
  EXPECT_EQ(sender->resets, 3);
  EXPECT_EQ(plb->resets, 0);
  EXPECT_EQ(sender->lastLimit, 1048576);
  EXPECT_EQ(app->interfaces().size(), 1u);
}

TEST_F(MainAppTest, RefreshEveryTickOnlyWhileNoInterface) {
  struct CountingAdapters : IAdapterSource {
    int scans = 0;
    std::vector<AdapterInfo> list;
    std::vector<AdapterInfo> listAdapters() override {
      ++scans;
      return list;
    }
  } counting;
  dir.write("config.ini", "");
  MainAppEnv env;
  env.adapters = &counting;
  env.configPath = [this] { return dir.file("config.ini"); };
  env.startTick = false;
  MainApp local(env);
  // No interface is found yet, so each tick scans.
  for (uint64_t t = 0; t < 3; ++t) local.onTick(t);
  EXPECT_EQ(counting.scans, 3);
  counting.list = {adapter("eth0", {"10.0.0.1"})};
  for (uint64_t t = 3; t <= 25; ++t) local.onTick(t);
  // Once eth0 is found at tick 3, scans happen only on ticks 10 and 20 of the rest: 3 + 1 + 2 = 6.
  EXPECT_EQ(counting.scans, 3 + 1 + 2);  // found at tick 3, then ticks 10 and 20
}

// 2048 is out of range for q_limit_mb: one line naming it at the tick, and the limit used is 10
// MB, 10 << 20 bytes.
TEST_F(MainAppTest, QueueLimitOutOfRangeFallsBackTo10) {
  makeApp("q_limit_mb=2048");
  auto sender = std::make_shared<FakeGroup>();
  app->registerGroup(sender, true);
  testing::internal::CaptureStdout();
  app->onTick(0);
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "q_limit_mb"), 1);
  EXPECT_EQ(sender->lastLimit, 10 << 20);
}

// stop stops live sender groups and playback groups, skips ended ones, and empties both
// registries. A second stop and a later tick therefore reach no group.
TEST_F(MainAppTest, StopStopsLiveGroupsAndEmptiesRegistries) {
  makeApp("x=1");
  auto live = std::make_shared<FakeGroup>();
  auto ended = std::make_shared<FakeGroup>();
  ended->live = false;
  auto plb = std::make_shared<FakeGroup>();
  app->registerGroup(live, true);
  app->registerGroup(ended, true);
  app->registerGroup(plb, false);
  app->stop();
  EXPECT_EQ(live->stops, 1);
  EXPECT_EQ(ended->stops, 0);
  EXPECT_EQ(plb->stops, 1);
  app->stop();  // registries are empty now
  EXPECT_EQ(live->stops, 1);
  EXPECT_EQ(plb->stops, 1);
  app->onTick(0);
  EXPECT_EQ(live->stats, 0);
}

// A group reads the settings once where it starts and its links at every attempt: what a part
// holds is one configuration, whatever is applied meanwhile, and the next read has the new one whole.
TEST_F(MainAppTest, SettingsAreReplacedWholeNotChangedUnderAReader) {
  makeApp("backup=2\nin_wait_ms=150\ndestination=srt://10.0.0.1:7000\neth1=srt://10.0.0.2:7001\n");
  // A reader keeps its snapshot through the shared pointer after the app moves on to a new one.
  const std::shared_ptr<const AgentSettings> held = app->settings();
  ASSERT_TRUE(app->applyConfigText("backup=3\nin_wait_ms=abc\ndestination=srt://10.0.0.9:7009\n", false));
  const std::shared_ptr<const AgentSettings> now = app->settings();
  EXPECT_EQ(held->backup, 2);
  EXPECT_EQ(held->inWaitMs, 150);
  EXPECT_EQ(held->destinationFor("eth1").host, "10.0.0.2");
  EXPECT_EQ(held->destinationFor("eth0").host, "10.0.0.1");
  EXPECT_EQ(now->backup, 3);
  EXPECT_EQ(now->inWaitMs, 120);  // did not convert: the default
  // eth1 has no key of its own in the new text, so it falls back to the new destination.
  EXPECT_EQ(now->destinationFor("eth1").host, "10.0.0.9");
  // The context the groups are given reads the same snapshot.
  EXPECT_EQ(app->groupContext().link.settings(), now);
}

}  // namespace
