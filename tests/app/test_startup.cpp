#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "support/testutil.h"

namespace {

// The chosen web port, from the line that holds it alone.
int loggedPort(const std::string& out) {
  std::smatch m;
  std::regex line(R"(\]  (\d+)  \S*webserver\.cpp)");
  return std::regex_search(out, m, line) ? std::stoi(m[1]) : -1;
}

TEST(Startup, BannerPortsAndWebServer) {
  TempDir dir;
  dir.write("config.ini", "web_port=0\n");
  dir.write("WEB/index.html", "ok");
  ChildProcess agent({DV_AGENT_PATH}, dir.path());
  ASSERT_TRUE(agent.waitForOutput("START WEB SERVER: 0  web folder: WEB")) << agent.output();
  ASSERT_TRUE(waitFor([&] {
    agent.readAvailable(50);
    return loggedPort(agent.output()) > 0;
  })) << agent.output();
  const std::string& out = agent.output();
  EXPECT_EQ(countLines(out, "crashs path: %appdata%\\DedavazaVidor\\crashs") + countLines(out, "FAIL create:"), 1);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(BUILD DATE: [A-Z][a-z]{2} [ \d]\d \d{4})")));
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(SRT VERSION:\d+\.\d+\.\d+  )")));
  EXPECT_EQ(countLines(out, "-- WEB PORT: 0  "), 1);
  EXPECT_EQ(countLines(out, "SRT PORT:   "), 1);  // nothing after "SRT PORT: "
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\[\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2}\]  BUILD DATE)", std::regex::multiline)));

  httplib::Client client("127.0.0.1", loggedPort(out));
  auto hi = client.Get("/hi");
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->body, "Hello World");
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "ok");
}

TEST(Startup, TakenWebPortEndsAgentWithZero) {
  HeldTcpPort held;
  int port = held.port();
  ASSERT_GT(port, 0);
  TempDir dir;
  dir.write("config.ini", "web_port=" + std::to_string(port) + "\n");
  ChildProcess agent({DV_AGENT_PATH}, dir.path());
  EXPECT_EQ(agent.waitExit(), 0) << agent.output();
  // The tick thread may log between the two lines.
  const std::string& out = agent.output();
  size_t startLine = out.find("START WEB SERVER: " + std::to_string(port));
  ASSERT_NE(startLine, std::string::npos) << out;
  EXPECT_NE(out.find("]  listen 0  ", startLine), std::string::npos) << out;
}

TEST(Startup, WebPortValues) {
  struct Case {
    const char* name;
    const char* value;
    int exitCode;  // -1: still running
    const char* line;
  };
  const Case cases[] = {
      {"not a number falls back to 8080", "web_port=abc", -1, "WARN: bad value of web_port"},
      {"out of range ends start-up", "web_port=70000", 2, "-- ERROR: web_port 70000 is not a TCP port"},
      {"negative ends start-up", "web_port=-5", 2, "-- ERROR: web_port -5 is not a TCP port"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("config.ini", std::string(c.value) + "\nsrt_port=9100\n");
    ChildProcess agent({DV_AGENT_PATH}, dir.path());
    EXPECT_TRUE(agent.waitForOutput(c.line)) << "row: " << c.name << "\n" << agent.output();
    if (c.exitCode >= 0) {
      EXPECT_EQ(agent.waitExit(), c.exitCode) << "row: " << c.name;
    } else {
      EXPECT_TRUE(agent.waitForOutput("SRT PORT: 9100")) << "row: " << c.name;
    }
  }
}

TEST(Startup, OneArgumentIsTheWebFolder) {
  struct Case {
    std::vector<std::string> args;
    const char* folder;
  };
  const Case cases[] = {{{}, "WEB"}, {{"site"}, "site"}, {{"a", "b"}, "WEB"}};
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("config.ini", "web_port=0\n");
    std::vector<std::string> argv{DV_AGENT_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess agent(argv, dir.path());
    EXPECT_TRUE(agent.waitForOutput(std::string("web folder: ") + c.folder + "  ")) << agent.output();
  }
}

}  // namespace
