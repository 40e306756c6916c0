#pragma once
#include <gtest/gtest.h>
#include <srt/srt.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/mainapp.h"
#include "bonding/srtgroup.h"
#include "playback/plbgroup.h"
#include "stream/srtutils.h"
#include "support/testutil.h"

// The agent in this process, with loopback addresses as its uplinks ("lo" is reported as a
// usable adapter), and the far endpoint as a child process.
class LoopbackAgent : public testing::Test {
 protected:
  TempDir dir;
  FakeAdapters adapters;
  std::unique_ptr<MainApp> app;
  std::unique_ptr<ChildProcess> endpoint;
  int agentPort = freeUdpPort();
  int endpointPort = freeUdpPort();
  std::string destination;      // where the links go; empty: straight to the endpoint
  HostResolver::Lookup lookup;  // the agent's name lookup; empty: the system's
  std::unique_ptr<ChildProcess> delayLine;
  std::vector<std::string> endpointArgs_;

  // Sends the links through a delay line of `delayMs` each way, on a loopback address of its own:
  // libsrt remembers round trips by address for the whole process, also over repeats.
  void throughDelayLine(int delayMs) {
    static int run = 0;
    const std::string hop =
        "127.83." + std::to_string(std::random_device{}() % 250 + 1) + "." + std::to_string(++run % 250 + 1);
    const std::string hopAddress = hop + ":" + std::to_string(freeUdpPort());
    delayLine = std::make_unique<ChildProcess>(
        std::vector<std::string>{DV_DELAYLINE_PATH, hopAddress, "127.0.0.1:" + std::to_string(endpointPort),
                                 std::to_string(delayMs), "0"},
        dir.path());
    destination = "srt://" + hopAddress;
  }

  void startAgent(std::vector<std::string> uplinkIps, const std::vector<std::string>& endpointArgs,
                  const std::string& extraConfig = "") {
    AdapterInfo lo;
    lo.name = "lo";
    lo.up = true;
    lo.ipv4 = std::move(uplinkIps);
    adapters.adapters = {lo};
    dir.write("config.ini", baseConfig() + extraConfig);
    endpointArgs_ = {DV_ENDPOINT_PATH, "--port", std::to_string(endpointPort)};
    endpointArgs_.insert(endpointArgs_.end(), endpointArgs.begin(), endpointArgs.end());
    startEndpoint();
    MainAppEnv env;
    env.adapters = &adapters;
    env.configPath = [this] { return dir.file("config.ini"); };
    env.startTick = false;
    env.lookup = lookup;
    app = std::make_unique<MainApp>(env);
    app->refreshInterfaces();
    app->start();
    ASSERT_TRUE(waitFor([&] { return app->isRunning(); }));
  }

  // Starts the endpoint with the arguments of the last startAgent, as an operator would restart it.
  void startEndpoint() {
    endpoint = std::make_unique<ChildProcess>(endpointArgs_, dir.path());
    ASSERT_TRUE(endpoint->waitForOutput("ENDPOINT LISTEN")) << endpoint->output();
  }

  std::string baseConfig() const {
    return "srt_port=" + std::to_string(agentPort) +
           "\ndestination=" + (destination.empty() ? "srt://127.0.0.1:" + std::to_string(endpointPort) : destination) +
           "\n";
  }

  // A live caller of the agent's listener.
  SRTSOCKET connectCaller(const std::string& streamId) {
    SRTSOCKET s = srt_create_socket();
    srt_setsockopt(s, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
    sockaddr_in to;
    ipv4Address("127.0.0.1", static_cast<uint16_t>(agentPort), to);
    if (srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == SRT_ERROR) {
      ADD_FAILURE() << "connect: " << srt_getlasterror_str();
      srt_close(s);
      return SRT_INVALID_SOCK;
    }
    return s;
  }

  static bool allReleased() {
    return SRTGroup::instances() == 0 && SRTSender::instances() == 0 && PLBGroup::instances() == 0 &&
           PLBLink::instances() == 0;
  }

  // Groups run on threads of their own: they must all have ended before the app goes.
  void TearDown() override {
    if (app) {
      app->stop();
      app->statisticsPass(0);
    }
    EXPECT_TRUE(waitFor(allReleased, std::chrono::seconds(20)))
        << SRTGroup::instances() << " sending groups, " << SRTSender::instances() << " sender links, "
        << PLBGroup::instances() << " playback groups, " << PLBLink::instances() << " playback links still alive";
  }
};
