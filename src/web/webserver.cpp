#include "web/webserver.h"

#include <pthread.h>

#include "core/guardedthread.h"
#include "core/iglobalstate.h"
#include "core/log.h"
#include "platform/power.h"
#include "web/documents.h"

namespace {
std::atomic<int32_t> stateFakeCounter{0};

void answerOk(httplib::Response& res) { res.set_content("OK", "text/html"); }

// Form bodies beyond this are refused, as the library refuses larger forms.
constexpr size_t kMaxBody = 8192;

// Reads the body of a POST into `body`; false (with the status set) when it is refused. A request
// with neither Content-Length nor Transfer-Encoding has no body (`curl -X POST URL` sends none):
// reading one until the peer closes would hold the request for the whole read time-out.
bool readBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
              std::string& body) {
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return true;
  bool tooLarge = false;
  bool ok = reader([&](const char* data, size_t length) {
    if (body.size() + length > kMaxBody) {
      tooLarge = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (ok) return true;
  res.status = tooLarge || res.status == 413 ? 413 : 400;
  // What is left of the body is never read: the connection cannot carry another request.
  res.set_header("Connection", "close");
  return false;
}

// A POST route whose handler runs once the (possibly absent) body has been read.
template <class F>
void postRoute(httplib::Server& server, const char* path, F handler) {
  server.Post(path,
              [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                std::string body;
                if (readBody(req, res, reader, body)) handler(req, res, body);
              });
}
}  // namespace

WebServer::WebServer(IPowerSource& power) : power_(power) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  server.Get("/hi", [](Req, Res res) { res.set_content("Hello World", "text/plain"); });
  postRoute(server, "/api/v2/start", [](Req, Res res, const std::string&) {
    globalState()->start();
    answerOk(res);
  });
  postRoute(server, "/api/v2/stop", [](Req, Res res, const std::string&) {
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
  postRoute(server, "/api/v2/config", [](Req req, Res, const std::string& body) {
    // The first "config" value counts, the query's before the form's; without one nothing changes.
    httplib::Params params = req.params;
    if (!params.count("config") &&
        req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
      httplib::detail::parse_query_text(body, params);
    auto it = params.find("config");
    if (it != params.end()) globalState()->applyConfigText(it->second, true);
  });
  server.Get("/api/v1/ifaces", [](Req, Res) {});
  server.Get("/api/v1/stat", [this](Req, Res res) {
    res.set_content(statDocument(globalState()->isRunning(), power_.batteryPercent()), "application/json");
  });
  postRoute(server, "/api/v1/start", [](Req, Res res, const std::string&) {
    globalState()->start();
    answerOk(res);
  });
  postRoute(server, "/api/v1/stop", [](Req, Res res, const std::string&) {
    globalState()->stop();
    answerOk(res);
  });
  postRoute(server, "/api/v1/reset_queue", [](Req, Res res, const std::string&) { answerOk(res); });
  server.Get("/api/v3/state", [this](Req, Res res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(operatorStateDocument(operatorState()), "application/json");
  });
  server.Get("/metrics", [this](Req, Res res) {
    res.set_content(metricsText(operatorState()), "text/plain; version=0.0.4; charset=utf-8");
  });
}

OperatorState WebServer::operatorState() {
  IGlobalState& app = *globalState();
  OperatorState state;
  state.agent = app.agentStatus();
  state.traffic = app.trafficRecords();
  state.battery = power_.batteryPercent();
  state.apiOpen = app.getValue("api_token", "").empty();
  return state;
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
