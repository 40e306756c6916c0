/*
 * Tests start a RunningWebServer on a temporary web folder and send requests with an httplib
 * client on 127.0.0.1. They check the /hi route, static files with their content types, and that
 * every path escaping the folder gets 404: symlinks out, encoded or literal dot segments,
 * backslashes, a NUL byte, a stream suffix and double-slash prefixes. Further tests cover a
 * missing folder, logging the port picked for port 0, and run returning false when the port is
 * taken.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/testutil.h"
#include "support/webfixture.h"

namespace {

TEST(WebServer, HiAndStaticFiles) {
  TempDir dir;
  dir.write("WEB/index.html", "<html>dash</html>");
  dir.write("WEB/app.js", "let x = 1;");
  dir.write("secret.txt", "not for the web");
  // Links need a privilege on Windows; without them the rows that use them are skipped.
  std::error_code noLinks;
  // out.txt links outside the web folder and must get 404, while same.js links inside it and is
  // served. The out.txt row passes whether or not the link was created.
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("WEB/out.txt"), noLinks);
  std::filesystem::create_symlink(dir.file("WEB/app.js"), dir.file("WEB/same.js"), noLinks);
  RunningWebServer web(dir.file("WEB"));
  httplib::Client client("127.0.0.1", web.port());

  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"/hi", 200, "text/plain", "Hello World"},
      {"/hi?x=1", 200, "text/plain", "Hello World"},
      {"/", 200, "text/html", "<html>dash</html>"},
      {"/app.js", 200, "text/javascript", "let x = 1;"},
      {"/missing.css", 404, nullptr, nullptr},
      {"/HI", 404, nullptr, nullptr},
      {"/app.js%00.html", 404, nullptr, nullptr},
      {"/out.txt", 404, nullptr, nullptr},
      {"/same.js", 200, "text/javascript", "let x = 1;"},
      {"/%2e%2e/secret.txt", 404, nullptr, nullptr},
      {"/WEB/../secret.txt", 404, nullptr, nullptr},
      {"/..%5csecret.txt", 404, nullptr, nullptr},
      {"/app.js::$DATA", 404, nullptr, nullptr},
      {"//etc/passwd", 404, nullptr, nullptr},
      {"///server/share/x", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // noLinks holds the result of the last create_symlink call, the one for same.js.
    if (noLinks && std::string(c.path) == "/same.js") continue;
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << "row: " << c.path;
    EXPECT_EQ(res->status, c.status) << "row: " << c.path;
    if (c.type) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << "row: " << c.path;
    }
    if (c.body) {
      EXPECT_EQ(res->body, c.body) << "row: " << c.path;
    }
  }
  // /hi answers GET only; a POST gets 404 like an unknown path.
  auto post = client.Post("/hi", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

TEST(WebServer, MissingFolderServesNoFilesButRoutes) {
  TempDir dir;
  // With no folder, static files are all 404 but the /hi route still works.
  RunningWebServer web(dir.file("absent"));
  httplib::Client client("127.0.0.1", web.port());
  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);
  auto hi = client.Get("/hi");
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->status, 200);
}

TEST(WebServer, PortZeroLogsChosenPort) {
  TempDir dir;
  testing::internal::CaptureStdout();
  int port;
  {
    RunningWebServer web(dir.path());
    port = web.port();
  }
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "START WEB SERVER: 0  web folder: " + dir.path()), 1);
  // The log line carries the port actually bound, between "]  " and two spaces.
  EXPECT_EQ(countLines(log, "]  " + std::to_string(port) + "  "), 1);
  EXPECT_EQ(countLines(log, "listen_after_bind 1"), 1);
}

TEST(WebServer, TakenPortEndsRunWithListen0) {
  TempDir dir;
  HeldTcpPort held;
  RunningWebServer first(dir.path());
  // Two ways a port can be taken: held by a plain socket, or by another running web server.
  for (int port : {held.port(), first.port()}) {
    FakePower power;
    WebServer server(power);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(server.run(port, dir.path()));  // returns at once: the port is taken
    EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "listen 0"), 1) << "row: " << port;
  }
}

}  // namespace
