#include "web/webserver.h"

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/configtext.h"
#include "core/guardedthread.h"
#include "core/log.h"
#include "core/utils.h"
#include "platform/adapters.h"
#include "platform/net.h"
#include "platform/power.h"
#include "web/documents.h"
#include "web/iglobalstate.h"

namespace {
std::atomic<int32_t> stateFakeCounter{0};

void answerOk(httplib::Response& res) { res.set_content("OK", "text/html"); }

// Form bodies beyond this are refused, as the library refuses larger forms.
constexpr size_t kMaxBody = 8192;

// A refusal of a request whose body is not read: the connection cannot carry another request.
void refuse(httplib::Response& res, int status) {
  res.status = status;
  res.set_header("Connection", "close");
  BoundedServer::closeAfterAnswer();
}

// Reads the body of a POST into `body`; false (with the status set) when it is refused. A request
// that declares no body (`curl -X POST URL`) reaches here with a length of 0 from the server.
bool readBody(const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader,
              std::string& body) {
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
  refuse(res, tooLarge || res.status == 413 ? 413 : 400);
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

// The "config" parameter as the library collects it: the query's first, then a form body's.
bool configParameter(const httplib::Request& req, const std::string& body, std::string& text) {
  httplib::Params params = req.params;
  if (!params.count("config") &&
      req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
    httplib::detail::parse_query_text(body, params);
  auto it = params.find("config");
  if (it == params.end()) return false;
  text = it->second;
  return true;
}

// Whether a TCP port could be listened on at `address` now (port 0: whether the address is one of
// this machine's).
bool canListen(const std::string& address, int port) {
  sockaddr_storage addr{};
  net::AddrLen len;
  std::string host = address.empty() ? "0.0.0.0" : address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return false;
  }
  net::Socket fd = net::openSocket(addr.ss_family, SOCK_STREAM);
  if (fd == net::kNoSocket) return false;
  net::makeExclusive(fd);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  net::closeSocket(fd);
  return ok;
}

// The v3 answer to a posted text: saved or why not, and a saved text's warnings (ignored lines,
// values that fell back); without any the answer is the plain {"saved":true} it always was.
std::string configAnswer(const std::string& reason, const std::vector<std::string>& warnings) {
  if (!reason.empty()) return R"({"saved":false,"reason":")" + jsonEscape(reason) + "\"}";
  if (warnings.empty()) return R"({"saved":true})";
  std::string answer;
  for (const std::string& warning : warnings) answer += (answer.empty() ? "\"" : ",\"") + jsonEscape(warning) + "\"";
  return R"({"saved":true,"warnings":[)" + answer + "]}";
}

using Req = const httplib::Request&;
using Res = httplib::Response&;
}  // namespace

WebServer::WebServer(IPowerSource& power) : localAddressSource(localAddresses), power_(power) {
  server.set_pre_routing_handler([this](Req req, Res res) { return guard(req, res); });
  server.Get("/hi", [](Req, Res res) { res.set_content("Hello World", "text/plain"); });
  addControlRoutes();
  addConfigRoutes();
  addLegacyRoutes();
  addOperatorRoutes();
}

void WebServer::addControlRoutes() {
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
}

void WebServer::addConfigRoutes() {
  // Secrets are masked: whoever may read the settings learns that they are set, not what they are.
  server.Get("/api/v2/config",
             [](Req, Res res) { res.set_content(maskSecrets(globalState()->readConfigText()), "text/plain"); });
  // Answers 200 with an empty body whatever became of the text; see the v3 route for the outcome.
  postRoute(server, "/api/v2/config", [this](Req req, Res, const std::string& body) {
    std::string text;
    if (configParameter(req, body, text)) postConfig(text);
  });
  postRoute(server, "/api/v3/config", [this](Req req, Res res, const std::string& body) {
    std::string text;
    std::vector<std::string> warnings;
    std::string reason = configParameter(req, body, text) ? postConfig(text, &warnings) : "no config field";
    res.set_content(configAnswer(reason, warnings), "application/json");
  });
}

void WebServer::addLegacyRoutes() {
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
}

void WebServer::addOperatorRoutes() {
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

httplib::Server::HandlerResponse WebServer::guard(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  const bool api = startsWith(req.path, "/api/") || req.path == "/metrics";
  const bool post = req.method == "POST";
  if (api || post) {
    std::string host = req.get_header_value("Host");
    std::string origin = req.get_header_value("Origin");
    static const std::vector<std::string> kLoopback = webaccess::allowedNames("", {}, "");
    bool hostOk = webaccess::hostAllowed(host, kLoopback);
    std::vector<std::string> names = kLoopback;
    if (!hostOk || (post && !origin.empty())) {
      names =
          webaccess::allowedNames(bindAddress_, localAddressSource ? localAddressSource() : std::vector<std::string>{},
                                  globalState()->getValue("web_hosts", ""));
      hostOk = webaccess::hostAllowed(host, names);
    }
    if (!hostOk || (post && !webaccess::originAllowed(origin, host, names))) {
      LOG_WARN("WEB: 403 " + req.method + " " + printableText(req.path) + " from " + req.remote_addr + ": Host \"" +
               printableText(host) + "\" Origin \"" + printableText(origin) + "\" is not this agent");
      refuse(res, 403);
      return HR::Handled;
    }
  }
  if (api) {
    std::string token = globalState()->getValue("api_token", "");
    if (!token.empty()) {
      std::string given = req.get_header_value("Authorization");
      if (!webaccess::bearerMatches(given, token)) {
        int64_t delayMs = throttle_.fail(req.remote_addr, steadyNowMs());
        LOG_WARN("WEB: 401 " + req.method + " " + printableText(req.path) + " from " + req.remote_addr +
                 (given.empty() ? ": no token" : ": wrong token"));
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        res.set_header("WWW-Authenticate", "Bearer");
        refuse(res, 401);
        return HR::Handled;
      }
      throttle_.succeed(req.remote_addr);
    }
  }
  if ((req.method == "GET" || req.method == "HEAD") && folder_) {
    std::string content, type;
    if (folder_->find(req.path, content, type)) {
      res.set_content(std::move(content), type.c_str());
      return HR::Handled;
    }
  }
  return HR::Unhandled;
}

std::string WebServer::postConfig(const std::string& posted, std::vector<std::string>* warnings) {
  // The editor shows secrets masked and sends the mask back: it keeps the saved secret.
  std::string text, problem;
  if (!unmaskSecrets(posted, globalState()->readConfigText(), text, problem)) {
    LOG_WARN("-- CONFIG REFUSED: " + printableText(problem) + ". " + printableText(maskSecrets(posted)));
    return problem;
  }
  // Where the control server is to listen from now on: the posted web_port (0 keeps the port in
  // use) and web_bind. A new port must be free; a new address on the same port cannot be tried
  // while this server holds the port, so only the address itself is checked, and a move that fails
  // after all returns to where the server was.
  ConfigMap map = parseConfigText(text, false);
  int newPort = port;
  int given = 0;
  if (map.count("web_port") && parseDecimal(map["web_port"], given) && given > 0 && given <= 65535) newPort = given;
  std::string newBind = map.count("web_bind") ? map["web_bind"] : "0.0.0.0";
  const bool move = newPort != port || newBind != bindAddress_;
  if (move && globalState()->configProblem(text).empty() && !canListen(newBind, newPort == port ? 0 : newPort)) {
    std::string reason = "web_port " + std::to_string(newPort) + " cannot be listened on at " + newBind;
    LOG_WARN("-- CONFIG REFUSED: " + reason + ". " + printableText(maskSecrets(text)));
    return reason;
  }
  if (globalState()->applyConfigText(text, true)) {
    if (warnings) *warnings = globalState()->configWarnings(text);
    if (move) moveAfterAnswer(newBind, newPort);
    return "";
  }
  std::string reason = globalState()->configProblem(text);
  return reason.empty() ? "config.ini could not be written; the old settings stay" : reason;
}

void WebServer::moveAfterAnswer(const std::string& bindAddress, int newPort) {
  {
    std::lock_guard<std::mutex> lock(moveMutex_);
    moveBind_ = bindAddress;
    movePort_ = newPort;
    moving_ = true;
  }
  LOG("-- WEB SERVER MOVES to " + bindAddress + ":" + std::to_string(newPort) + " after this answer");
  // Closes the listening socket only: this answer is still written, then run() listens anew.
  server.stop();
}

void WebServer::stop() {
  stopped_ = true;
  server.stop();
}

bool WebServer::listenOn(int listenPort, const std::string& bindAddress) {
  port = listenPort;
  bindAddress_ = bindAddress;  // the workers of the last listen have all ended
  if (listenPort != 0) {
    bool ok = server.bind_to_port(bindAddress.c_str(), listenPort, 0) && !stopped_;
    if (ok) {
      server.widenBacklog();
      ok = server.listen_after_bind();
    }
    LOG(std::string("listen ") + (ok ? "1" : "0"));
    return ok;
  }
  int chosen = server.bind_to_any_port(bindAddress.c_str(), 0);
  port = chosen < 0 ? -1 : chosen;
  LOG(std::to_string(port.load()));
  if (chosen >= 0) server.widenBacklog();
  bool ok = chosen >= 0 && !stopped_ && server.listen_after_bind();
  LOG(std::string("listen_after_bind ") + (ok ? "1" : "0"));
  return chosen >= 0;
}

bool WebServer::run(int listenPort, const std::string& webFolder, const std::string& bindAddress) {
  folder_ = std::make_unique<StaticFolder>(webFolder);  // a missing folder serves nothing, silently
  LOG("START WEB SERVER: " + std::to_string(listenPort) + "  web folder: " + webFolder);
  const bool listened = listenOn(listenPort, bindAddress);
  std::string bind = bindAddress;
  int current = port;
  while (listened && !stopped_) {
    std::string nextBind;
    int nextPort = 0;
    {
      std::lock_guard<std::mutex> lock(moveMutex_);
      if (!moving_) break;
      moving_ = false;
      nextBind = moveBind_;
      nextPort = movePort_;
    }
    if (listenOn(nextPort, nextBind)) {
      bind = nextBind;
      current = nextPort;
      continue;
    }
    if (stopped_) break;  // stopped between two listens: nothing failed
    LOG_ERROR("-- ERROR: the control server cannot listen on " + nextBind + ":" + std::to_string(nextPort) +
              "; it stays on " + bind + ":" + std::to_string(current) + " until the agent starts again");
    if (!listenOn(current, bind)) return false;
  }
  return listened;
}

bool runWebServer(int port, std::string webFolder, std::string bindAddress) {
  bool listened = false;
  runGuarded("web", [&] {
    auto power = systemPowerSource();
    WebServer server(*power);
    listened = server.run(port, webFolder, bindAddress);
  });
  return listened;
}
