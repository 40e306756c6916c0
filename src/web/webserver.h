#pragma once
#include <httplib.h>

#include <atomic>
#include <string>

class IPowerSource;
struct OperatorState;

// The HTTP control server: static files from the web folder at "/" and the control routes.
class WebServer {
 public:
  explicit WebServer(IPowerSource& power);

  // Mounts the folder, binds and serves until the server stops. Port 0 picks a free port.
  void run(int port, const std::string& webFolder);
  // For tests and teardown: ends run().
  void stop() { server.stop(); }
  bool isRunning() const { return server.is_running(); }

  std::atomic<int> port{0};

 private:
  OperatorState operatorState();  // for the v3 state document and the metrics

  IPowerSource& power_;
  httplib::Server server;
};

// Body of the web thread: builds a WebServer and runs it until it stops listening.
void runWebServer(int port, std::string webFolder);
