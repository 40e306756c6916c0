#include "web/webserver.h"

#include <pthread.h>

#include "app/guardedthread.h"
#include "app/iglobalstate.h"
#include "app/log.h"
#include "platform/power.h"
#include "web/documents.h"

namespace {
std::atomic<int32_t> stateFakeCounter{0};

void answerOk(httplib::Response& res) { res.set_content("OK", "text/html"); }
}  // namespace

WebServer::WebServer(IPowerSource& power) : power_(power) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  server.Get("/hi", [](Req, Res res) { res.set_content("Hello World", "text/plain"); });
  server.Post("/api/v2/start", [](Req, Res res) {
    globalState()->start();
    answerOk(res);
  });
  server.Post("/api/v2/stop", [](Req, Res res) {
    globalState()->stop();
    answerOk(res);
  });
  server.Get("/api/v2/state", [this](Req, Res res) {
    IGlobalState& app = *globalState();
    TrafficMap traffic = app.trafficRecords();
    InterfaceList ifaces = app.interfaces();
    res.set_content(stateDocument(app.isRunning(), ifaces, traffic, power_.batteryPercent(), app.recentLogJson()),
                    "application/json");
  });
  server.Get("/api/v2/state_fake", [this](Req, Res res) {
    int32_t counter = ++stateFakeCounter;
    res.set_content(fakeStateDocument(counter, globalState()->isRunning(), power_.batteryPercent()),
                    "application/json");
  });
  server.Get("/api/v2/config", [](Req, Res res) { res.set_content(globalState()->readConfigText(), "text/plain"); });
  server.Post("/api/v2/config", [](Req req, Res) {
    // The first "config" value counts; without one nothing changes.
    if (req.has_param("config")) globalState()->applyConfigText(req.get_param_value("config"), true);
  });
  server.Get("/api/v1/ifaces", [](Req, Res) {});
  server.Get("/api/v1/stat", [this](Req, Res res) {
    res.set_content(statDocument(globalState()->isRunning(), power_.batteryPercent()), "application/json");
  });
  server.Post("/api/v1/start", [](Req, Res res) {
    globalState()->start();
    answerOk(res);
  });
  server.Post("/api/v1/stop", [](Req, Res res) {
    globalState()->stop();
    answerOk(res);
  });
  server.Post("/api/v1/reset_queue", [](Req, Res res) { answerOk(res); });
}

void WebServer::run(int listenPort, const std::string& webFolder) {
  port = listenPort;
  server.set_mount_point("/", webFolder);  // a missing folder mounts nothing, silently
  LOG("START WEB SERVER: " + std::to_string(listenPort) + "  web folder: " + webFolder);
  if (listenPort != 0) {
    bool ok = server.listen("0.0.0.0", listenPort, 0);
    LOG(std::string("listen ") + (ok ? "1" : "0"));
    return;
  }
  int chosen = server.bind_to_any_port("0.0.0.0", 0);
  port = chosen < 0 ? -1 : chosen;
  LOG(std::to_string(port.load()));
  bool ok = chosen >= 0 && server.listen_after_bind();
  LOG(std::string("listen_after_bind ") + (ok ? "1" : "0"));
}

void runWebServer(int port, std::string webFolder) {
  runGuarded("web", [&] {
    SysfsPowerSource power;
    WebServer server(power);
    server.run(port, webFolder);
  });
}
