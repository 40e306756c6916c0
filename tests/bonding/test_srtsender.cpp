#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/loopbackagent.h"
#include "web/documents.h"

namespace {

using nlohmann::json;

class LinkConnect : public LoopbackAgent {
 protected:
  // The first link of the first stream, as GET "/api/v3/state" shows it; null before there is one.
  json firstLink() {
    OperatorState state;
    state.agent = app->agentStatus();
    json doc = json::parse(operatorStateDocument(state));
    if (doc["streams"].empty() || doc["streams"][0]["links"].empty()) return nullptr;
    return doc["streams"][0]["links"][0];
  }

  // Ends this row's agent, caller and endpoint, and waits until nothing of them is left.
  void endRow(SRTSOCKET caller) {
    srt_close(caller);
    app->stop();
    app.reset();
    endpoint.reset();
    EXPECT_TRUE(waitFor(allReleased, std::chrono::seconds(20)));
  }
};

// A link that cannot connect says where it tried, which attempt it was and what to check, on its
// card and in its log line.
TEST_F(LinkConnect, ALinkThatCannotConnectSaysWhy) {
  std::mutex lookupMutex;
  std::condition_variable lookupReleased;
  bool released = false;  // guarded by lookupMutex
  const std::string closedPort = std::to_string(freeUdpPort());
  struct Case {
    const char* name;
    std::string destination;  // empty: the endpoint
    std::vector<std::string> endpointArgs;
    std::string extraConfig;
    std::string error;  // the start of the card's error
    const char* cause;  // a part of it
  };
  const Case cases[] = {
      {"nothing listens there",
       "srt://127.0.0.1:" + closedPort,
       {},
       "",
       "cannot connect to 127.0.0.1:" + closedPort + " (attempt 1): ",
       "no answer within 3 s: the endpoint is not running"},
      {"the endpoint wants a passphrase",
       "",
       {"--passphrase", "studio-secret-1"},
       "",
       "cannot connect to 127.0.0.1:",
       "a passphrase on one side only"},
      {"another passphrase",
       "",
       {"--passphrase", "studio-secret-1"},
       "link_passphrase=studio-secret-2\n",
       "cannot connect to 127.0.0.1:",
       "the endpoint has another passphrase"},
      {"no such host",
       "srt://nowhere.invalid:9000",
       {},
       "",
       "cannot connect to nowhere.invalid:9000 (attempt 1): ",
       "cannot look up nowhere.invalid: no such host"},
      {"the name service does not answer",
       "srt://slow.invalid:9000",
       {},
       "",
       "cannot connect to slow.invalid:9000 (attempt 1): ",
       "the name service gave no answer within 2 s"},
  };
  lookup = [&](const std::string& host, std::string&, std::string& error) {
    if (host == "slow.invalid") {
      std::unique_lock<std::mutex> lock(lookupMutex);
      lookupReleased.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    }
    error = "no such host";
    return false;
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(lookupMutex);
      released = false;
    }
    destination = c.destination;
    startAgent({"127.0.0.1"}, c.endpointArgs, c.extraConfig);
    testing::internal::CaptureStdout();
    SRTSOCKET caller = connectCaller("cam1");
    json link;
    bool reported = waitFor(
        [&] {
          link = firstLink();
          return link.is_object() && !link["error"].get<std::string>().empty();
        },
        std::chrono::seconds(10));
    std::string log = testing::internal::GetCapturedStdout();
    {
      std::lock_guard<std::mutex> lock(lookupMutex);
      released = true;
    }
    lookupReleased.notify_all();
    endRow(caller);
    ASSERT_TRUE(reported) << "row: " << c.name << "\n" << log;
    const std::string error = link["error"];
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "row: " << c.name << ": " << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << "row: " << c.name << ": " << error;
    EXPECT_NE(link["state"], "up") << "row: " << c.name;
    // The log line: "-- ERROR: srt_connect failed  (<local address>) <interface> <the card's error>".
    EXPECT_GE(countLines(log, ") lo " + c.error), 1) << "row: " << c.name << "\n" << log;
  }
}

// A destination given by name connects, and the name is looked up again for every attempt: one that
// did not resolve at first is followed once it does.
TEST_F(LinkConnect, HostNamesAreResolvedForEveryAttempt) {
  std::atomic<int> lookups{0};
  std::string studioAddress;
  lookup = [&](const std::string& host, std::string& address, std::string& error) {
    if (host == "localhost") return net::resolveIPv4(host, address, error);  // the system's own lookup
    if (++lookups == 1) {
      error = "no such host";
      return false;
    }
    address = "127.0.0.1";
    return true;
  };
  for (const char* name : {"localhost", "studio.test"}) {
    destination = std::string("srt://") + name + ":" + std::to_string(endpointPort);
    startAgent({"127.0.0.1"}, {"--output", dir.file("out.bin")});
    SRTSOCKET caller = connectCaller("cam1");
    json link;
    bool up = waitFor(
        [&] {
          link = firstLink();
          return link.is_object() && link["state"] == "up";
        },
        std::chrono::seconds(10));
    endRow(caller);
    EXPECT_TRUE(up) << name << ": " << link.dump();
    EXPECT_EQ(link["error"], "") << name;
  }
  EXPECT_EQ(lookups, 2);  // the failed first attempt, then the second
}

}  // namespace
