// The endpoint's status server in this process, on a free port, with a status the test sets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "endpoint/statusserver.h"
#include "support/testutil.h"

namespace {

using ep::EndpointStatus;
using ep::GroupStatus;
using ep::LinkStatus;

class StatusServerTest : public testing::Test {
 protected:
  EndpointStatus shown;
  StatusServer server{[this] { return shown; }, "127.0.0.1"};
  std::thread thread;
  int port = -1;

  void SetUp() override {
    server.localAddressSource = [] { return std::vector<std::string>{"192.0.2.7", "2001:db8::7"}; };
    port = server.bind(0);
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.serve(); });
    ASSERT_TRUE(waitFor([this] { return server.isRunning(); }));
  }
  void TearDown() override {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string get(const std::string& path, const std::string& host) {
    return rawExchange(port, "GET " + path + " HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "\r\n");
  }
};

// Scrapers on this machine or addressing it by one of its addresses; not a page of another site
// whose name was made to point here.
TEST_F(StatusServerTest, AnswersOnlyToThisMachinesNames) {
  const std::string p = ":" + std::to_string(port);
  struct Case {
    std::string host;  // empty: no Host header
    const char* status;
  };
  const Case cases[] = {
      {"127.0.0.1" + p, "HTTP/1.1 200"},    {"localhost" + p, "HTTP/1.1 200"}, {"[::1]" + p, "HTTP/1.1 200"},
      {"192.0.2.7" + p, "HTTP/1.1 200"},    {"[2001:db8::7]", "HTTP/1.1 200"}, {"", "HTTP/1.1 200"},
      {"evil.example" + p, "HTTP/1.1 403"}, {"192.0.2.8" + p, "HTTP/1.1 403"},
  };
  for (const auto& c : cases)
    for (const char* path : {"/status", "/metrics"}) {
      std::string answer = get(path, c.host);
      EXPECT_EQ(answer.rfind(c.status, 0), 0u) << "row: " << c.host << " " << path << " answer: " << answer;
    }
}

// Ids are the peers' bytes: the document stays UTF-8 (and JSON) whatever they are.
TEST_F(StatusServerTest, StatusIsUtf8WhateverTheIds) {
  GroupStatus g;
  g.id = "g\xfe";
  g.streamId = "caf\xc3\xa9\xff";
  LinkStatus l;
  l.peer = "127.0.0.1:9";
  g.links.push_back(l);
  shown.groups.push_back(g);
  net::Socket fd = connectLoopback(port);
  std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  net::sendBytes(fd, request.data(), request.size());
  std::string answer = receiveFor(fd, 2000, false);
  net::closeSocket(fd);
  size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << answer;
  auto doc = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);  // refuses bytes that are not UTF-8
  ASSERT_FALSE(doc.is_discarded()) << answer;
  EXPECT_EQ(doc["groups"][0]["stream_id"], "caf\xc3\xa9\xc3\xbf");
  EXPECT_EQ(doc["groups"][0]["id"], "g\xc3\xbe");
}

// Connections that send a byte now and then hold a worker each for the head time only, and one
// address holds a few: the scraper on another address is answered meanwhile.
TEST_F(StatusServerTest, TricklingConnectionsDoNotStopIt) {
  std::vector<net::Socket> trickling;
  for (int i = 0; i < 20; ++i) {
    net::Socket fd = connectLoopback(port, "127.0.0.2");
    if (fd != net::kNoSocket) net::sendBytes(fd, "G", 1);
    trickling.push_back(fd);
  }
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    std::string answer = rawExchange(port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", from);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "from " << from << ": " << answer;
  }
  for (net::Socket fd : trickling)
    if (fd != net::kNoSocket) net::closeSocket(fd);
}

// A POST or PUT without a body is answered at once (it has no route here); framing two readers
// could take differently is refused with the connection closed.
TEST_F(StatusServerTest, BodylessAndAmbiguousRequests) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    bool closes;
  };
  const std::string hidden = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked = "0\r\n\r\n" + hidden;
  const Case cases[] = {
      {"POST without a body", "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404", false},
      {"PUT without a body", "PUT /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404", false},
      {"length and chunked",
       "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(chunked.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 400", true},
      {"two lengths",
       "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
       "HTTP/1.1 400", true},
  };
  for (const auto& c : cases) {
    net::Socket fd = connectLoopback(port);
    ASSERT_NE(fd, net::kNoSocket);
    net::sendBytes(fd, c.request.data(), c.request.size());
    bool closed = false;
    std::string answer = receiveFor(fd, c.closes ? 2000 : 1000, !c.closes, &closed);
    net::closeSocket(fd);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << "row: " << c.name << " answer: " << answer;
    if (c.closes) {
      EXPECT_TRUE(closed) << "row: " << c.name;
      EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "row: " << c.name << " answer: " << answer;
    }
  }
}

}  // namespace
