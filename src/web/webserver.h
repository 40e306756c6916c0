#pragma once
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/access.h"
#include "core/boundedserver.h"
#include "web/staticfiles.h"

class IPowerSource;
struct OperatorState;

// The HTTP control server: static files from the web folder at "/" and the control routes.
class WebServer {
 public:
  explicit WebServer(IPowerSource& power);

  // Binds to `bindAddress` and serves until the server stops; false when it could not listen.
  // Port 0 picks a free port.
  bool run(int port, const std::string& webFolder, const std::string& bindAddress = "0.0.0.0");
  // For tests and teardown: ends run().
  void stop();
  bool isRunning() const { return server.is_running(); }

  std::atomic<int> port{0};
  // The machine's addresses, which requests may use as their Host; tests set their own.
  std::function<std::vector<std::string>()> localAddressSource;

 private:
  // Before any route: Host and Origin checks, the API token, then the web folder's files.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res);
  // Checks and applies a posted configuration text; empty when it was saved, else the reason.
  // With `warnings`, what the operator should know of a saved text.
  std::string postConfig(const std::string& text, std::vector<std::string>* warnings = nullptr);
  // A saved web_bind or web_port takes effect at once: the server listens there once this answer is out.
  void moveAfterAnswer(const std::string& bindAddress, int newPort);
  // Binds and serves until the server stops; false when it could not listen.
  bool listenOn(int port, const std::string& bindAddress);
  OperatorState operatorState();  // for the v3 state document and the metrics
  // The routes, by what they serve.
  void addControlRoutes();   // the v2 start, stop and state documents
  void addConfigRoutes();    // reading and posting the settings
  void addLegacyRoutes();    // the v1 routes
  void addOperatorRoutes();  // the v3 state document and the metrics

  IPowerSource& power_;
  webaccess::FailureThrottle throttle_;
  std::unique_ptr<StaticFolder> folder_;  // set by run() before the workers start
  std::string bindAddress_ = "0.0.0.0";   // likewise, and again before each listen after a move
  std::atomic<bool> stopped_{false};
  std::mutex moveMutex_;
  bool moving_ = false;   // guarded by moveMutex_
  std::string moveBind_;  // guarded by moveMutex_
  int movePort_ = 0;      // guarded by moveMutex_
  BoundedServer server;
};

// Body of the web thread: builds a WebServer and runs it until it stops listening. False when it
// could not listen at all (the port is taken or cannot be bound).
bool runWebServer(int port, std::string webFolder, std::string bindAddress = "0.0.0.0");
