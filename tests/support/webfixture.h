#pragma once
#include <httplib.h>

#include <string>
#include <thread>

#include "platform/power.h"
#include "support/testutil.h"
#include "web/webserver.h"

class FakePower : public IPowerSource {
 public:
  unsigned percent = 255;
  unsigned batteryPercent() override { return percent; }
};

// A WebServer on a free port, served on its own thread for the life of the object.
class RunningWebServer {
 public:
  FakePower power;

  explicit RunningWebServer(const std::string& folder) : server_(power) {
    thread_ = std::thread([this, folder] { server_.run(0, folder); });
    waitFor([this] { return server_.isRunning() && server_.port > 0; });
  }
  ~RunningWebServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return server_.port; }

 private:
  WebServer server_;
  std::thread thread_;
};
