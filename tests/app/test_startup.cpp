/*
 * Runs the built agent (DV_AGENT_PATH) as a child process in a TempDir holding its own config.ini
 * and checks what it logs and does at startup. This covers the banner, the web port choice and its
 * fallback, exiting on a taken port, --help and --version, --autostart, the API notice and the web
 * folder argument. With web_port=0 the system picks the port and the agent logs it on a line of
 * its own, which loggedPort extracts so httplib can connect. Log lines begin with a bracketed time
 * stamp and two blanks, which the regexes rely on.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <regex>

#include "support/testutil.h"
#include "version.h"

namespace {

// The chosen web port, from the line that holds it alone.
int loggedPort(const std::string& out) {
  // Matches "]  ", the digits, two blanks and a source path ending in webserver.cpp; the first
  // such line wins, and -1 means none yet.
  std::smatch m;
  std::regex line(R"(\]  (\d+)  \S*webserver\.cpp)");
  return std::regex_search(out, m, line) ? std::stoi(m[1]) : -1;
}

TEST(Startup, BannerPortsAndWebServer) {
  TempDir dir;
  dir.write("config.ini", "web_port=0\n");
  dir.write("WEB/index.html", "ok");
  ChildProcess agent({DV_AGENT_PATH}, dir.path());
  // The configured 0 is logged before the real port is known, with the default folder WEB.
  ASSERT_TRUE(agent.waitForOutput("START WEB SERVER: 0  web folder: WEB")) << agent.output();
  ASSERT_TRUE(waitFor([&] {
    // The port line can come later, so output is read in 50 ms steps until it appears.
    agent.readAvailable(50);
    return loggedPort(agent.output()) > 0;
  })) << agent.output();
  const std::string& out = agent.output();
  // The folder crash reports go to, as it is on this system.
  std::smatch crashLine;
  // The crash folder line appears when the folder could be made; it must then exist with no
  // failure line. Otherwise exactly one "FAIL create:" line is expected.
  if (std::regex_search(out, crashLine, std::regex(R"(crashs path: (.+?)  \S+main\.cpp)"))) {
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(crashLine[1].str()))) << crashLine[1];
    EXPECT_EQ(countLines(out, "FAIL create:"), 0);
  } else {
    EXPECT_EQ(countLines(out, "FAIL create:"), 1) << out;
  }
  // The logged path holds no unexpanded %appdata%.
  EXPECT_EQ(out.find("%appdata%"), std::string::npos);
  // The build date has the __DATE__ form: a month abbreviation, a space-padded day and a
  // four-digit year.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(BUILD DATE: [A-Z][a-z]{2} [ \d]\d \d{4})")));
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(SRT VERSION:\d+\.\d+\.\d+  )")));
  EXPECT_EQ(countLines(out, "-- WEB PORT: 0  "), 1);
  EXPECT_EQ(countLines(out, "SRT PORT:   "), 1);  // nothing after "SRT PORT: "
  // Multiline, so ^ matches at each line start: the banner line begins with the bracketed time
  // stamp.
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

// A taken port ends the agent with a failure a supervisor sees, whoever holds it: another program,
// or a first agent (which must not share its port).
TEST(Startup, TakenWebPortEndsAgentWithFailure) {
  // The agent has to exit by itself here, so the test runs only on Linux.
  SKIP_UNLESS_LINUX("a process that ends by itself while libsrt's threads run (under Wine that end can deadlock)");
  HeldTcpPort held;
  TempDir firstDir;
  firstDir.write("config.ini", "web_port=0\n");
  ChildProcess first({DV_AGENT_PATH}, firstDir.path());
  ASSERT_TRUE(waitFor([&] {
    first.readAvailable(50);
    return loggedPort(first.output()) > 0;
  })) << first.output();
  struct Case {
    const char* name;
    int port;
  };
  // Two kinds of holder for the same check: a plain socket, and the port the first agent logged.
  const Case cases[] = {{"plain socket", held.port()}, {"first agent", loggedPort(first.output())}};
  for (const auto& c : cases) {
    ASSERT_GT(c.port, 0) << "row: " << c.name;
    TempDir dir;
    dir.write("config.ini", "web_port=" + std::to_string(c.port) + "\n");
    ChildProcess agent({DV_AGENT_PATH}, dir.path());
    // A positive exit code is the failure a supervisor sees.
    int code = agent.waitExit();
    EXPECT_GT(code, 0) << "row: " << c.name << "\n" << agent.output();
    // The tick thread may log between the two lines.
    const std::string& out = agent.output();
    size_t startLine = out.find("START WEB SERVER: " + std::to_string(c.port));
    ASSERT_NE(startLine, std::string::npos) << "row: " << c.name << "\n" << out;
    // Searched from the start line onward, since the tick thread may log lines in between.
    EXPECT_NE(out.find("]  listen 0  ", startLine), std::string::npos) << "row: " << c.name << "\n" << out;
  }
  httplib::Client client("127.0.0.1", loggedPort(first.output()));
  auto hi = client.Get("/hi");
  ASSERT_TRUE(hi);  // the first agent still has its port to itself
  EXPECT_EQ(hi->body, "Hello World");
}

// Each row sets srt_port=9100 next to a bad web_port.
TEST(Startup, WebPortValues) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;
  };
  // Every bad value falls back to 8080 with the warning line (the agent is killed before it matters
  // whether 8080 is free).
  const Case cases[] = {
      {"not a number", "web_port=abc", "WARN: bad value of web_port: \"abc\", using 8080"},
      {"exponent", "web_port=1e3", "WARN: bad value of web_port: \"1e3\", using 8080"},
      {"hexadecimal", "web_port=0x2329", "WARN: bad value of web_port: \"0x2329\", using 8080"},
      {"trailing letters", "web_port=12abc", "WARN: bad value of web_port: \"12abc\", using 8080"},
      {"out of range", "web_port=70000", "WARN: bad value of web_port: \"70000\", using 8080"},
      {"negative", "web_port=-5", "WARN: bad value of web_port: \"-5\", using 8080"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("config.ini", std::string(c.value) + "\nsrt_port=9100\n");
    ChildProcess agent({DV_AGENT_PATH}, dir.path());
    EXPECT_TRUE(agent.waitForOutput(c.line)) << "row: " << c.name << "\n" << agent.output();
    EXPECT_TRUE(agent.waitForOutput("-- WEB PORT: 8080  ")) << "row: " << c.name;
  }
}

// Both options make the agent exit with 0 after printing their text, before any web server starts.
TEST(Startup, HelpAndVersionStartNothing) {
  struct Case {
    const char* arg;
    const char* text;
  };
  const Case cases[] = {{"--help", "Usage: dedavazavidor [--autostart] [WEB_FOLDER]"},
                        {"--version", "dedavazavidor " DV_VERSION " "}};
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("config.ini", "web_port=0\n");
    ChildProcess agent({DV_AGENT_PATH, c.arg}, dir.path());
    EXPECT_EQ(agent.waitExit(), 0) << "row: " << c.arg;
    EXPECT_NE(agent.output().find(c.text), std::string::npos) << "row: " << c.arg << "\n" << agent.output();
    EXPECT_EQ(agent.output().find("START WEB SERVER"), std::string::npos) << "row: " << c.arg;
  }
}

// The systemd unit's --autostart: the listener is up from the start, unless config.ini says no.
TEST(Startup, AutostartFlagListensAtOnce) {
  struct Case {
    const char* line;
    bool listens;
  };
  // With --autostart and no autostart line the agent listens; autostart=0 in config.ini keeps it
  // from listening.
  const Case cases[] = {{"", true}, {"autostart=0\n", false}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string port = std::to_string(freeUdpPort());
    dir.write("config.ini", "web_port=0\nsrt_port=" + port + "\n" + c.line);
    ChildProcess agent({DV_AGENT_PATH, "--autostart"}, dir.path());
    if (c.listens) {
      EXPECT_TRUE(agent.waitForOutput("SRT START LISTEN " + port)) << agent.output();
    } else {
      ASSERT_TRUE(agent.waitForOutput("START WEB SERVER")) << agent.output();
      agent.readAvailable(300);  // a listener would have started along with the server
      EXPECT_EQ(countLines(agent.output(), "SRT START LISTEN"), 0) << agent.output();
    }
  }
}

// Without api_token the agent logs one notice that its API can be controlled; with a token it logs
// none.
TEST(Startup, OpenApiIsAnnounced) {
  struct Case {
    const char* config;
    int lines;
  };
  const Case cases[] = {{"web_port=0\n", 1}, {"web_port=0\napi_token=t0k3n\n", 0}};
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("config.ini", c.config);
    ChildProcess agent({DV_AGENT_PATH}, dir.path());
    ASSERT_TRUE(agent.waitForOutput("START WEB SERVER")) << agent.output();
    EXPECT_EQ(countLines(agent.output(), "can control this agent"), c.lines) << "row: " << c.config;
  }
}

TEST(Startup, OneArgumentIsTheWebFolder) {
  struct Case {
    std::vector<std::string> args;
    const char* folder;
  };
  // A single non-option argument is the web folder. With two arguments WEB is used, and
  // --autostart does not count as one.
  const Case cases[] = {{{}, "WEB"},
                        {{"site"}, "site"},
                        {{"a", "b"}, "WEB"},
                        {{"--autostart", "site"}, "site"},
                        {{"--autostart"}, "WEB"}};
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
