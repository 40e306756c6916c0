/*
 * Tests the agent's web API over real HTTP. Each ApiTest writes a config file with a fresh SRT
 * port and builds a MainApp over it with fake adapters. It then starts a RunningWebServer on its
 * own thread and an httplib client to that server. Tests drive routes through the client, or as
 * raw bytes through rawExchange and connectLoopback, and check statuses, headers, exact bodies and
 * the saved file. They also read the app's state through MainApp calls and the log captured from
 * stdout. Tear-down releases the objects in reverse order of creation.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/mainapp.h"
#include "stream/srtutils.h"
#include "support/testutil.h"
#include "support/webfixture.h"
#include "web/documents.h"

namespace {

using nlohmann::json;

class ApiTest : public testing::Test {
 protected:
  // Holds config.ini and the web folder; removed after each test.
  TempDir dir;
  FakeAdapters adapters;
  std::unique_ptr<MainApp> app;
  std::unique_ptr<RunningWebServer> web;
  std::unique_ptr<httplib::Client> client;

  void SetUp() override {
    // freeUdpPort never hands out a port twice, so each fixture's app gets its own SRT port when a
    // test starts the listener.
    dir.write("config.ini", "srt_port=" + std::to_string(freeUdpPort()) + "\n");
    MainAppEnv env;
    env.adapters = &adapters;
    env.configPath = [this] { return dir.file("config.ini"); };
    // With no tick, statistics move only when a test calls statisticsPass with its own times.
    env.startTick = false;
    app = std::make_unique<MainApp>(env);
    web = std::make_unique<RunningWebServer>(dir.file("WEB"));
    client = std::make_unique<httplib::Client>("127.0.0.1", web->port());
  }
  void TearDown() override {
    // The client goes before the server it talks to, and the server (stopped and joined by its
    // destructor) before the app.
    client.reset();
    web.reset();
    app.reset();
  }
};

TEST_F(ApiTest, RouteTable) {
  web->power.percent = 87;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;  // nullptr: no content type
    const char* body;
  };
  // A null type means the answer must carry no Content-Type at all. Bodies are compared byte for
  // byte, odd spacing included. Rows that expect a status other than 200 skip the header and body
  // checks, so their null body is never read.
  const Case cases[] = {
      {"GET", "/api/v1/stat", 200, "application/json",
       R"({ "HTML_STAT" :"*****", "IS_RUNNING" :false, "BatteryLifePercent" :87})"},
      {"GET", "/api/v1/ifaces", 200, nullptr, ""},
      {"POST", "/api/v1/reset_queue", 200, "text/html", "OK"},
      {"POST", "/api/v1/stop", 200, "text/html", "OK"},
      {"POST", "/api/v2/stop", 200, "text/html", "OK"},
      {"GET", "/api/v2/state", 200, "application/json", R"({"is_running":0,"ifaces":[],"battery_live":87,"logs":[]})"},
      {"GET", "/api/v2/state?x=1", 200, "application/json",
       R"({"is_running":0,"ifaces":[],"battery_live":87,"logs":[]})"},
      {"POST", "/api/v2/config", 200, nullptr, ""},
      {"GET", "/api/v1/start", 404, nullptr, nullptr},
      {"POST", "/api/v2/state", 404, nullptr, nullptr},
      {"GET", "/api/v1/stat/", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Every non-GET row is sent as a POST with an empty text/plain body.
    auto res = std::string(c.method) == "GET" ? client->Get(c.path) : client->Post(c.path, "", "text/plain");
    ASSERT_TRUE(res) << "row: " << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << "row: " << c.method << " " << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(res->has_header("Content-Type"), c.type != nullptr) << "row: " << c.path;
    if (c.type) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << "row: " << c.path;
    }
    EXPECT_EQ(res->body, c.body) << "row: " << c.method << " " << c.path;
  }
}

TEST_F(ApiTest, StartRoutesStartTheListener) {
  // Each route must bring the app to running, then a stop must bring it back down, so the next
  // route starts from a stopped app.
  for (const char* path : {"/api/v1/start", "/api/v2/start"}) {
    auto res = client->Post(path, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "OK");
    // The answer can come before the listener is up, so the state is polled.
    ASSERT_TRUE(waitFor([&] { return app->isRunning(); })) << path;
    auto stat = client->Get("/api/v1/stat");
    EXPECT_NE(stat->body.find("\"IS_RUNNING\" :true"), std::string::npos);
    client->Post("/api/v2/stop", "", "text/plain");
    ASSERT_TRUE(waitFor([&] { return !app->isRunning(); })) << path;
  }
}

// `curl -X POST URL` sends neither Content-Length nor a body: the request is whole as it stands.
TEST_F(ApiTest, PostWithoutBodyIsAnsweredAtOnce) {
  // The head begins with the blank that follows the path and declares no body, as curl sends it;
  // an answer within rawExchange's 2 s shows the server did not wait for a body.
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
  for (const char* path :
       {"/api/v2/stop", "/api/v1/stop", "/api/v1/reset_queue", "/api/v2/config", "/api/v1/start", "/api/v2/start"}) {
    std::string answer = rawExchange(web->port(), std::string("POST ") + path + head);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "row: " << path << " answer: " << answer;
  }
  // The start routes are among the rows, so the app ends up running.
  EXPECT_TRUE(waitFor([&] { return app->isRunning(); }));
}

TEST_F(ApiTest, ConcurrentStartStopRequests) {
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", web->port());
      for (int k = 0; k < 10; ++k) {
        // (i + k) % 2 alternates each caller between start and stop, and the six callers begin out
        // of step, so starts and stops interleave on the server.
        auto res = c.Post((i + k) % 2 ? "/api/v2/start" : "/api/v1/stop", "", "text/plain");
        EXPECT_TRUE(res && res->body == "OK");
      }
    });
  for (auto& t : callers) t.join();
  // After the interleaved calls, a single start must still bring the app up.
  client->Post("/api/v2/start", "", "text/plain");
  EXPECT_TRUE(waitFor([&] { return app->isRunning(); }));
}

TEST_F(ApiTest, StateDocumentWithInterfacesAndTraffic) {
  AdapterInfo eth;
  eth.name = "Ethernet";
  eth.up = true;
  eth.ipv4 = {"192.168.1.20"};
  AdapterInfo odd;
  // Quotes and a backslash in the name: json::parse below throws unless the document escapes them.
  odd.name = "odd \"name\" \\ here";
  odd.up = true;
  odd.ipv4 = {"10.0.0.7"};
  adapters.adapters = {eth, odd};
  app->refreshInterfaces();
  app->statisticsPass(1'000'000'000);
  // The third argument picks the direction: out_kbs below shows the true call, in_kbs the false
  // one.
  app->addTraffic("Ethernet", 640000, true);
  app->addTraffic("Ethernet", 5120, false);
  // The passes are 5 s apart in nanoseconds. 640000 bytes over 5 s is 128000 B/s, and 128000 × 8 /
  // 1024 = 1000; likewise 5120 bytes gives 1024 B/s and 8.
  app->statisticsPass(6'000'000'000);
  app->addLogEntry("link \"u0\" failed");

  auto res = client->Get("/api/v2/state");
  ASSERT_TRUE(res);
  json doc = json::parse(res->body);  // throws on invalid JSON
  EXPECT_EQ(doc["is_running"], 0);
  // This fixture leaves FakePower at its initial 255.
  EXPECT_EQ(doc["battery_live"], 255);
  ASSERT_EQ(doc["ifaces"].size(), 2u);
  // The id is the decimal text of the 64-bit FNV-1a hash of the adapter's name.
  EXPECT_EQ(doc["ifaces"][0]["id"], std::to_string(fnv1a64("Ethernet")));
  EXPECT_EQ(doc["ifaces"][0]["title"], "Ethernet");
  EXPECT_EQ(doc["ifaces"][0]["ip"], "192.168.1.20");
  EXPECT_EQ(doc["ifaces"][0]["out_kbs"], json::array({1000}));
  EXPECT_EQ(doc["ifaces"][0]["in_kbs"], json::array({8}));
  EXPECT_EQ(doc["ifaces"][1]["title"], "odd \"name\" \\ here");
  // An interface with no traffic counted has no out_kbs key at all, rather than an empty list.
  EXPECT_FALSE(doc["ifaces"][1].contains("out_kbs"));
  ASSERT_EQ(doc["logs"].size(), 1u);
  EXPECT_NE(doc["logs"][0].get<std::string>().find(" : link \"u0\" failed"), std::string::npos);
  // Exact spacing of an interface object.
  EXPECT_NE(res->body.find(R"({ "id": ")" + std::to_string(fnv1a64("Ethernet")) +
                           R"(","title": "Ethernet","ip": "192.168.1.20","out_kbs":[1000],"in_kbs":[8]})"),
            std::string::npos)
      << res->body;
}

TEST(Documents, Fnv1a) {
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

// Consecutive requests alternate between two canned documents: the first carries the odd out list
// and not the even in list, the second carries the even in list.
TEST_F(ApiTest, StateFakeAlternates) {
  const std::string oddOut = "\"out_kbs\":[1024, 512, 256, 1024, 512, 256, 1024, 512, 256,1024]";
  const std::string evenIn = "\"in_kbs\":[1024, 512, 256, 2034, 256, 122,2034, 256, 122,300,488]";
  auto first = client->Get("/api/v2/state_fake");
  auto second = client->Get("/api/v2/state_fake");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(first->body.find(oddOut), std::string::npos);
  EXPECT_NE(second->body.find(evenIn), std::string::npos);
  EXPECT_EQ(first->body.find(evenIn), std::string::npos);
  json doc = json::parse(second->body);
  ASSERT_EQ(doc["ifaces"].size(), 7u);
  EXPECT_FALSE(doc.contains("logs"));
  EXPECT_EQ(doc["ifaces"][3]["title"], "Virtual Box Host-Only -3");
  EXPECT_EQ(doc["ifaces"][6]["ip"], "111.899.902.106");
  EXPECT_FALSE(doc["ifaces"][0].contains("out_kbs"));
  EXPECT_FALSE(doc["ifaces"][2].contains("in_kbs"));
  EXPECT_FALSE(doc["ifaces"][6].contains("out_kbs"));
  EXPECT_TRUE(doc["ifaces"][6].contains("in_kbs"));
  // rfind from 0 tests that the second body starts with this exact text.
  EXPECT_EQ(second->body.rfind(
                R"({"is_running":0,"ifaces":[{ "id": "fakeid_0","title": "Enternet-0","ip": "111.899.902.100"},)", 0),
            0u);
}

TEST_F(ApiTest, ConfigRoundTrip) {
  // The port in use: a saved other one would move the server there.
  const std::string posted = "web_port=" + std::to_string(web->port()) + "\nbackup=2\n// a comment & more=\n";
  // Two fields named config: the stored text below equals the first one, so the second is ignored.
  auto res = client->Post("/api/v2/config", httplib::Params{{"config", posted}, {"config", "ignored=1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The v2 route answers 200 with an empty body whether or not it saved.
  EXPECT_EQ(res->body, "");
  auto got = client->Get("/api/v2/config");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(got->body, posted);
  EXPECT_EQ(app->getValue("backup", ""), "2");

  // Nothing usable, a raw body, or no field: nothing changes.
  client->Post("/api/v2/config", httplib::Params{{"config", "// nothing\n"}});
  // A raw body is not read as a form, so its config field is not seen.
  client->Post("/api/v2/config", "config=backup%3D9", "text/plain");
  client->Post("/api/v2/config", httplib::Params{{"other", "backup=9"}});
  EXPECT_EQ(client->Get("/api/v2/config")->body, posted);
  EXPECT_EQ(app->getValue("backup", ""), "2");
}

// The settings answer shows that secrets are set, never what they are; the editor's text posted
// back as it came keeps them.
TEST_F(ApiTest, ConfigAnswersMaskSecretsAndPostedMasksKeepThem) {
  const std::string secrets = "api_token=Tok3n-Secret\nsrt_passphrase=Passphrase-1\nlink_passphrase=Passphrase-2\n";
  // The secrets are appended both to the file and to the app's settings, so the two agree before
  // any request.
  const std::string saved = readFile(dir.file("config.ini")) + secrets;
  dir.write("config.ini", saved);
  ASSERT_TRUE(app->applyConfigText(saved, false));
  const httplib::Headers auth{{"Authorization", "Bearer Tok3n-Secret"}};
  // Capture starts before any request, so every log line these requests cause is checked at the
  // end.
  testing::internal::CaptureStdout();
  auto got = client->Get("/api/v2/config", auth);
  ASSERT_TRUE(got);
  // The editor gets the saved text with each secret's value replaced by maskSecrets.
  EXPECT_EQ(got->body, maskSecrets(saved));
  for (const char* secret : {"Tok3n-Secret", "Passphrase-1", "Passphrase-2"})
    EXPECT_EQ(got->body.find(secret), std::string::npos) << secret;

  // Posted back with one change, on either route: the secrets stay as they were.
  for (const char* route : {"/api/v2/config", "/api/v3/config"}) {
    std::string edited = got->body + "backup=" + (route[5] == '2' ? "2" : "3") + "\n";
    auto res = client->Post(route, auth, httplib::Params{{"config", edited}});
    ASSERT_TRUE(res) << route;
    // A masked value posted back is replaced with the saved secret, so the file holds the real
    // secrets plus the appended backup line.
    EXPECT_EQ(readFile(dir.file("config.ini")), saved + "backup=" + (route[5] == '2' ? "2" : "3") + "\n") << route;
    EXPECT_EQ(app->getValue("link_passphrase", ""), "Passphrase-2") << route;
  }
  EXPECT_EQ(app->getValue("backup", ""), "3");

  // A refused text's answer and log line show no secret; a mask for a secret not saved is refused.
  auto refused = client->Post("/api/v3/config", auth,
                              httplib::Params{{"config", "web_port=99999\nsrt_passphrase=srt://New-Secret-3\n"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body.rfind(R"({"saved":false,"reason":"web_port must be)", 0), 0u) << refused->body;
  auto unknownMask = client->Post("/api/v3/config", auth, httplib::Params{{"config", "x_passphrase=********\n"}});
  ASSERT_TRUE(unknownMask);
  EXPECT_EQ(unknownMask->body,
            R"({"saved":false,"reason":"x_passphrase is the mask ******** but no x_passphrase is saved"})");
  std::string log = testing::internal::GetCapturedStdout();
  for (const char* secret : {"Tok3n-Secret", "Passphrase-1", "Passphrase-2", "New-Secret-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  // One refusal line for each of the two refused posts.
  EXPECT_EQ(countLines(log, "-- CONFIG REFUSED: "), 2) << log;
}

// The README's hardening step over the API: a saved web_bind (or web_port) applies at once, also on
// the port the server holds.
TEST_F(ApiTest, SavedWebBindAndPortTakeEffectAtOnce) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the HTTP library's client, freed after the server moved, fails a CHECK of
  // its allocator; AddressSanitizer finds no memory error in this test. Not understood yet.
  GTEST_SKIP() << "ThreadSanitizer's allocator fails on the HTTP client after the server moved";
#endif
  // Sends GET /hi to `host`:`port` and is true when the answer is 200.
  auto reachable = [](const char* host, int port) {
    return rawExchange(port, "GET /hi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", nullptr, host)
               .rfind("HTTP/1.1 200", 0) == 0;
  };
  const int first = web->port();
  ASSERT_TRUE(reachable("127.0.0.2", first));  // every address
  const std::string base = readFile(dir.file("config.ini"));
  testing::internal::CaptureStdout();
  // Posted with blanks around = and through v3, which answers in JSON.
  auto res = client->Post("/api/v3/config", httplib::Params{{"config", base + "web_bind = 127.0.0.1\n"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"saved":true})");
  // The move happens after the answer, so the test polls until the server answers only on
  // 127.0.0.1.
  EXPECT_TRUE(waitFor([&] { return reachable("127.0.0.1", first) && !reachable("127.0.0.2", first); }));

  int second = 0;
  {
    HeldTcpPort probe;  // a port that is free once it is let go
    second = probe.port();
  }
  res =
      client->Post("/api/v2/config",
                   httplib::Params{{"config", base + "web_bind=127.0.0.1\nweb_port=" + std::to_string(second) + "\n"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // web->port() reads the port the server now holds, so it follows the move.
  EXPECT_TRUE(waitFor([&] { return web->port() == second && reachable("127.0.0.1", second); }));
  EXPECT_FALSE(reachable("127.0.0.1", first));
  // An address that is not this machine's is refused before anything moves.
  auto refused = httplib::Client("127.0.0.1", second)
                     .Post("/api/v3/config", httplib::Params{{"config", base + "web_bind=192.0.2.1\n"}});
  ASSERT_TRUE(refused);
  // Refused before anything moves, with a reason that starts with web_port.
  EXPECT_EQ(refused->body.rfind(R"({"saved":false,"reason":"web_port )", 0), 0u) << refused->body;
  std::string log = testing::internal::GetCapturedStdout();
  // The first save moved the bind but kept the port, so each move logs exactly one line with its
  // own address and port.
  EXPECT_EQ(countLines(log, "-- WEB SERVER MOVES to 127.0.0.1:" + std::to_string(first) + " after this answer"), 1)
      << log;
  EXPECT_EQ(countLines(log, "-- WEB SERVER MOVES to 127.0.0.1:" + std::to_string(second) + " after this answer"), 1);
  EXPECT_TRUE(reachable("127.0.0.1", second));
}

TEST_F(ApiTest, OversizedFormIsRefused) {
  // The form is over 9000 bytes. A 413 must leave backup unset, although the form starts with a
  // valid line.
  auto res = client->Post("/api/v2/config", httplib::Params{{"config", "backup=3\n" + std::string(9000, 'x')}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(app->getValue("backup", ""), "");
}

// Requests refused for their size are refused before anything is read or applied.
TEST_F(ApiTest, OversizedRequestsApplyNothing) {
  // URL-encoded backup=7 and a newline: 20 bytes, which the chunked row's first chunk size 14
  // (hex) matches.
  const std::string form = "config=backup%3D7%0A";
  const std::string many = [] {
    std::string h;
    for (int i = 0; i < 200; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // The first row declares 400 MB but sends only the form, so its 413 comes from the head alone.
  // The chunked row follows 20 bytes with a 2400 (hex) = 9216-byte chunk. The two header rows put
  // the form in the query, where the head alone would be enough to apply it. The last row shows
  // the body limit holds on a route that takes no body.
  const Case cases[] = {
      {"declared body too large",
       "POST /api/v2/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 400000000\r\n\r\n" +
           form,
       "HTTP/1.1 413"},
      {"chunked body too large",
       "POST /api/v2/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\n14\r\n" +
           form + "\r\n2400\r\n" + std::string(9216, 'x') + "\r\n",
       "HTTP/1.1 413"},
      {"too many headers", "POST /api/v2/config?" + form + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many + "\r\n",
       "HTTP/1.1 431"},
      {"header too long",
       "POST /api/v2/config?" + form + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(20000, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431"},
      {"unknown route body too large",
       "POST /hi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'x'), "HTTP/1.1 413"},
  };
  const std::string before = readFile(dir.file("config.ini"));
  for (const auto& c : cases) {
    std::string answer = rawExchange(web->port(), c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << "row: " << c.name << " answer: " << answer;
    EXPECT_EQ(app->getValue("backup", ""), "") << "row: " << c.name;
    EXPECT_EQ(readFile(dir.file("config.ini")), before) << "row: " << c.name;
  }
  // After all the refusals the server still answers on the fixture's client.
  EXPECT_EQ(client->Get("/hi")->status, 200);
}

// Connections that send nothing (or a byte now and then) hold a worker each, but one address holds
// only a few, and a head must arrive whole within a few seconds.
TEST_F(ApiTest, IdleConnectionsDoNotStarveTheApi) {
  std::vector<net::Socket> idle;
  for (int i = 0; i < 40; ++i) {
    net::Socket fd = net::openSocket(AF_INET, SOCK_STREAM);
    sockaddr_in addr;
    ipv4Address("127.0.0.1", static_cast<uint16_t>(web->port()), addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      net::sendBytes(fd, "GET /hi HTTP/1.1\r\n", 18);
    idle.push_back(fd);
  }
  std::string answer = rawExchange(web->port(), "GET /hi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  for (net::Socket fd : idle) net::closeSocket(fd);
}

// A request that declares no body has none, whatever its method and whether the route exists.
TEST_F(ApiTest, BodylessRequestsOfEveryMethodAreAnsweredAtOnce) {
  struct Case {
    const char* method;
    const char* path;
    const char* status;
  };
  // Only POST /api/v2/stop exists. Each other row must get its 404 at once rather than after
  // waiting for a body that never comes.
  const Case cases[] = {
      {"POST", "/api/v2/stop", "HTTP/1.1 200"},  {"PUT", "/api/v2/stop", "HTTP/1.1 404"},
      {"PATCH", "/api/v2/stop", "HTTP/1.1 404"}, {"DELETE", "/api/v2/stop", "HTTP/1.1 404"},
      {"POST", "/api/v2/state", "HTTP/1.1 404"}, {"PUT", "/nothing", "HTTP/1.1 404"},
  };
  for (const auto& c : cases) {
    std::string answer =
        rawExchange(web->port(), std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << "row: " << c.method << " " << c.path << " answer: " << answer;
  }
}

// Framing two readers could take differently is refused and the connection closed, so a request
// hidden in the body (here one that would start the stream) is never read.
TEST_F(ApiTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  const std::string hidden = "POST /api/v2/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  // A reader that follows chunked ends the body at the 0 chunk and sees `hidden` as the next
  // request. A reader that follows Content-Length `n` takes it all as body.
  const std::string chunkedBody = "0\r\n\r\n" + hidden;
  const std::string n = std::to_string(chunkedBody.size());
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
  };
  const Case cases[] = {
      {"length and chunked", "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n", chunkedBody},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n", chunkedBody},
      {"two lengths", "Content-Length: 0\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n", hidden},
      {"two lengths in one line", "Content-Length: 0, " + std::to_string(hidden.size()) + "\r\n", hidden},
      {"a coding hiding chunked", "Transfer-Encoding: xchunked\r\n", hidden},
      {"blank before the colon", "Content-Length : " + std::to_string(hidden.size()) + "\r\n", hidden},
      {"a line ending in LF alone", "X-A: 1\nContent-Length: " + std::to_string(hidden.size()) + "\r\n", hidden},
  };
  for (const auto& c : cases) {
    net::Socket fd = connectLoopback(web->port());
    ASSERT_NE(fd, net::kNoSocket);
    std::string request = "POST /api/v1/reset_queue HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n" + c.body;
    net::sendBytes(fd, request.data(), request.size());
    bool closed = false;
    // oneHead false: read until the server closes or 2 s pass, so a second answer would be caught.
    std::string answer = receiveFor(fd, 2000, false, &closed);
    net::closeSocket(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << "row: " << c.name << " answer: " << answer;
    // No second status line after the first byte: the hidden request was not answered.
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "row: " << c.name << " answer: " << answer;
    EXPECT_TRUE(closed) << "row: " << c.name;
  }
  // The hidden request would have started the stream.
  EXPECT_FALSE(app->isRunning());
}

// Three addresses that hold as many connections as they may do not keep a fourth waiting: the
// shares shrink as addresses compete, and a new address always finds a worker.
TEST_F(ApiTest, FewAddressesCannotHoldAllWorkers) {
  const char* holders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  const std::string request = "GET /hi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<net::Socket> held;
  for (const char* from : holders)
    for (int i = 0; i < 16; ++i) {
      net::Socket fd = connectLoopback(web->port(), from);
      if (fd == net::kNoSocket) continue;
      net::sendBytes(fd, request.data(), request.size());
      held.push_back(fd);
    }
  std::string answer = rawExchange(web->port(), request, "127.0.0.1");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // Each holder's answer: 200 and the connection kept open (a worker waits for its next request),
  // or 503 and closed.
  int kept = 0;
  for (net::Socket fd : held)
    if (receiveFor(fd, 100, true).rfind("HTTP/1.1 200", 0) == 0) ++kept;
  EXPECT_LE(kept, BoundedServer::Limits{}.maxConnections + 3);  // and a first connection each
  for (net::Socket fd : held) net::closeSocket(fd);
}

TEST_F(ApiTest, TokenGuardsEveryApiRoute) {
  // Existing settings plus a token; from here every guarded route needs it.
  ASSERT_TRUE(app->applyConfigText(readFile(dir.file("config.ini")) + "api_token=s3cret-t0ken\n", false));
  // Gives the open route / a page to serve.
  dir.write("WEB/index.html", "dash");
  struct Route {
    const char* method;
    const char* path;
    bool guarded;
  };
  // /api/nothing is guarded although no such route exists: a wrong token gets 401 rather than 404.
  // /hi and / stay open.
  const Route routes[] = {
      {"GET", "/api/v1/stat", true},
      {"GET", "/api/v1/ifaces", true},
      {"POST", "/api/v1/reset_queue", true},
      {"POST", "/api/v1/stop", true},
      {"POST", "/api/v2/stop", true},
      {"GET", "/api/v2/state", true},
      {"GET", "/api/v2/state_fake", true},
      {"GET", "/api/v2/config", true},
      {"POST", "/api/v2/config", true},
      {"POST", "/api/v3/config", true},
      {"GET", "/metrics", true},
      {"GET", "/api/nothing", true},
      {"GET", "/hi", false},
      {"GET", "/", false},
  };
  struct Token {
    const char* name;
    const char* header;  // nullptr: none
    bool accepted;
  };
  // Rights between the wrongs keep the failures of a row below the ones that are slowed down.
  const Token tokens[] = {{"none", nullptr, false},
                          {"wrong", "Bearer s3cret-t0kem", false},
                          {"right", "Bearer s3cret-t0ken", true},
                          {"prefix", "Bearer s3cret", false},
                          {"other scheme", "Basic s3cret-t0ken", false},
                          {"right, scheme in capitals", "BEARER s3cret-t0ken", true}};
  testing::internal::CaptureStdout();
  for (const auto& r : routes)
    for (const auto& t : tokens) {
      httplib::Headers headers;
      if (t.header) headers.emplace("Authorization", t.header);
      // A fresh client per request, so no connection carries over between rows.
      httplib::Client c("127.0.0.1", web->port());
      auto res = std::string(r.method) == "GET" ? c.Get(r.path, headers) : c.Post(r.path, headers, "", "text/plain");
      ASSERT_TRUE(res) << "row: " << r.path << " " << t.name;
      // Only 401 counts as refused; a 404 with an accepted token passes.
      bool refused = res->status == 401;
      EXPECT_EQ(refused, r.guarded && !t.accepted) << "row: " << r.path << " " << t.name << " " << res->status;
    }
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "WEB: 401 GET /api/v1/stat from 127.0.0.1: no token"), 1);
  // The wrong, prefix and other-scheme tokens each log one wrong-token line for this route.
  EXPECT_EQ(countLines(log, "WEB: 401 POST /api/v2/stop from 127.0.0.1: wrong token"), 3);
  // None of the routes starts the app, so it must still be stopped after all the stop and config
  // posts.
  EXPECT_FALSE(app->isRunning());
}

TEST(FailureThrottle, SlowsRepeatedFailuresOfOneAddress) {
  webaccess::FailureThrottle throttle;
  std::vector<int64_t> delays;
  // Ten failures 1 ms apart: three free, then 250 doubling each time to a cap of 2000.
  for (int i = 0; i < 10; ++i) delays.push_back(throttle.fail("10.0.0.1", 1000 + i));
  EXPECT_EQ(delays, (std::vector<int64_t>{0, 0, 0, 250, 500, 1000, 2000, 2000, 2000, 2000}));
  EXPECT_EQ(throttle.fail("10.0.0.2", 1010), 0);                                          // another address
  EXPECT_EQ(throttle.fail("10.0.0.1", 1010 + webaccess::FailureThrottle::kForgetMs), 0);  // a quiet minute
  throttle.succeed("10.0.0.2");
  EXPECT_EQ(throttle.fail("10.0.0.2", 1020 + webaccess::FailureThrottle::kForgetMs), 0);
}

// A page of another site (a form, a script, or a name made to point here) cannot drive the agent.
TEST_F(ApiTest, CrossSiteRequestsAreRefused) {
  const std::string port = std::to_string(web->port());
  struct Case {
    const char* name;
    const char* method;
    std::string host;
    std::string origin;  // empty: none
    int status;
  };
  // Refused: a foreign or "null" Origin, the same host on another port, and a Host name the agent
  // does not know, even on a GET with no Origin. Accepted: the agent's own origin by address, by
  // localhost or by [::1], no Origin at all, and a name listed in web_hosts.
  const Case cases[] = {
      {"form from another site", "POST", "127.0.0.1:" + port, "http://evil.example", 403},
      {"sandboxed page", "POST", "127.0.0.1:" + port, "null", 403},
      {"another local site", "POST", "127.0.0.1:" + port, "http://127.0.0.1:3000", 403},
      {"rebound name, post", "POST", "evil.example:" + port, "http://evil.example:" + port, 403},
      {"rebound name, read", "GET", "evil.example:" + port, "", 403},
      {"own page", "POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"own page by name", "POST", "localhost:" + port, "http://localhost:" + port, 200},
      {"IPv6 loopback", "POST", "[::1]:" + port, "http://[::1]:" + port, 200},
      {"script without origin", "POST", "127.0.0.1:" + port, "", 200},
      {"listed extra name", "POST", "unit7.example:" + port, "http://unit7.example:" + port, 200},
  };
  // Lists unit7.example so the last row's Host is accepted.
  ASSERT_TRUE(app->applyConfigText(readFile(dir.file("config.ini")) + "web_hosts=unit7.example\n", false));
  for (const auto& c : cases) {
    // The query sets backup=4 and keeps web_hosts, so an accepted row does not drop the listed
    // name for the rows after it.
    std::string request = std::string(c.method) + " /api/v2/config?config=backup%3D4%0Aweb_hosts%3Dunit7.example" +
                          " HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                          (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") + "\r\n";
    std::string answer = rawExchange(web->port(), request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << "row: " << c.name << "\n" << answer;
    bool applied = app->getValue("backup", "") == "4";
    // Only an accepted POST saves; an accepted GET only reads.
    EXPECT_EQ(applied, c.status == 200 && std::string(c.method) == "POST") << "row: " << c.name;
    // Resets backup and keeps web_hosts before the next row.
    ASSERT_TRUE(app->applyConfigText("backup=1\nweb_hosts=unit7.example\n", false));
  }
}

TEST_F(ApiTest, V3ConfigSaysWhetherTheTextWasSaved) {
  // Held for the whole test, so the web-port-taken row finds the port busy.
  HeldTcpPort held;
  struct Case {
    const char* name;
    std::string text;
    const char* answer;  // start of the answer
  };
  const Case cases[] = {
      {"valid", "backup=3\ndestination=srt://10.1.2.3:9000\n", R"({"saved":true})"},
      {"nothing usable", "// only a comment\n", R"({"saved":false,"reason":"no usable line"})"},
      {"junk with one line", std::string("\x01\x02\xff\x00junk\nx=1\n", 13),
       R"({"saved":false,"reason":"not a configuration text)"},
      {"unknown keys only", "x=1\n", R"({"saved":false,"reason":"no known setting"})"},
      {"destination", "destination=srt://nowhere\n", R"({"saved":false,"reason":"destination does not parse)"},
      {"web port out of range", "web_port=99999\n", R"({"saved":false,"reason":"web_port must be)"},
      {"web port not a number", "web_port=1e3\n", R"({"saved":false,"reason":"web_port must be)"},
      {"web port taken", "web_port=" + std::to_string(held.port()) + "\n", R"({"saved":false,"reason":"web_port )"},
  };
  for (const auto& c : cases) {
    const std::string before = readFile(dir.file("config.ini"));
    auto res = client->Post("/api/v3/config", httplib::Params{{"config", c.text}});
    ASSERT_TRUE(res) << "row: " << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << "row: " << c.name;
    EXPECT_EQ(res->body.rfind(c.answer, 0), 0u) << "row: " << c.name << " " << res->body;
    EXPECT_TRUE(json::accept(res->body)) << "row: " << c.name;
    // For every refused row, neither route may change the file; v2 still answers 200 with an empty
    // body.
    if (std::string(c.answer) != R"({"saved":true})") {
      EXPECT_EQ(readFile(dir.file("config.ini")), before) << "row: " << c.name;
      // The older route answers as it always did, and refuses the same texts.
      auto v2 = client->Post("/api/v2/config", httplib::Params{{"config", c.text}});
      ASSERT_TRUE(v2);
      EXPECT_EQ(v2->status, 200);
      EXPECT_EQ(v2->body, "");
      EXPECT_EQ(readFile(dir.file("config.ini")), before) << "row: " << c.name;
    }
  }
  // Only the valid row saved, so backup is 3.
  EXPECT_EQ(app->getValue("backup", ""), "3");
}

// A saved text with lines the agent cannot use as written is saved (a line may serve an interface
// that is not plugged in yet) and its answer names them. The editor's reads log nothing.
TEST_F(ApiTest, V3ConfigAnswersTheWarningsOfASavedText) {
  // Provides wwan0, so the line naming it is not among the warnings.
  adapters.adapters = {{"wwan0", true, false, {"10.0.0.1"}}};
  const std::string text =
      "destinaton = srt://studio.example:9000\nbackup = two\nwwan0 = srt://10.1.2.3:9000\nbackup = 3\n";
  testing::internal::CaptureStdout();
  auto res = client->Post("/api/v3/config", httplib::Params{{"config", text}});
  // The three reads must add no CONFIG PATH line to the log.
  for (int i = 0; i < 3; ++i) client->Get("/api/v2/config");  // the dashboard loading
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  json answer = json::parse(res->body);
  EXPECT_EQ(answer["saved"], true);
  ASSERT_EQ(answer["warnings"].size(), 3u) << res->body;
  const std::string first = answer["warnings"][0], second = answer["warnings"][1], third = answer["warnings"][2];
  EXPECT_NE(first.find("line 1: destinaton is no setting"), std::string::npos) << first;
  EXPECT_NE(first.find("did you mean destination?"), std::string::npos) << first;
  // The bad value falls back to 1, and the warning says so.
  EXPECT_NE(second.find("line 2: backup = \"two\" is not a whole number: 1 is used"), std::string::npos) << second;
  EXPECT_NE(third.find("line 4: backup is set again"), std::string::npos) << third;
  // The text is saved exactly as posted, warnings and all.
  EXPECT_EQ(readFile(dir.file("config.ini")), text);
  EXPECT_EQ(countLines(log, "-- CONFIG WARNING: "), 3) << log;
  EXPECT_EQ(countLines(log, "-- CONFIG PATH"), 0) << log;
}

}  // namespace

namespace {

TEST_F(ApiTest, OperatorStateAndMetricsRoutes) {
  web->power.percent = 55;
  adapters.adapters = {{"eth0", true, false, {"10.0.0.1"}}};
  app->refreshInterfaces();
  auto state = client->Get("/api/v3/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
  json d = json::parse(state->body);
  EXPECT_EQ(d["running"], false);
  // The value is true with no api_token set.
  EXPECT_EQ(d["api_open"], true);  // no api_token
  EXPECT_EQ(d["battery_percent"], 55);
  EXPECT_EQ(d["live"], false);
  EXPECT_EQ(d["reaching_endpoint"], false);
  EXPECT_EQ(d["totals"]["delivered_kbps"], 0.0);
  ASSERT_EQ(d["links"].size(), 1u);
  EXPECT_EQ(d["links"][0]["interface"], "eth0");
  EXPECT_EQ(d["links"][0]["state"], "down");

  auto metrics = client->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("\ndv_battery_percent 55\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("\ndv_reaching_endpoint 0\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("\ndv_link_state{interface=\"eth0\",state=\"down\"} 1\n"), std::string::npos);

  // After a token is set, the state reports the API closed; the client now sends the token so the
  // route still answers.
  app->applyConfigText("api_token=secret\n", false);
  client->set_bearer_token_auth("secret");
  EXPECT_EQ(json::parse(client->Get("/api/v3/state")->body)["api_open"], false);
}

}  // namespace
