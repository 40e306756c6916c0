#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/boundedserver.h"
#include "endpoint/status.h"

// The endpoint's HTTP server: GET /status and /metrics, with the control server's limits on
// connections and heads, for requests addressed to this machine only.
class StatusServer {
 public:
  using Source = std::function<ep::EndpointStatus()>;
  StatusServer(Source source, std::string bindAddress);

  // Binds to the address and `port` (0: any free port); the port it got, or -1.
  int bind(int port);
  // Serves until stop(); call after bind() succeeded.
  void serve();
  void stop() { server_.stop(); }
  bool isRunning() const { return server_.is_running(); }

  // The machine's addresses, which requests may use as their Host; tests set their own.
  std::function<std::vector<std::string>()> localAddressSource;

  // A status server serves a few scrapers: fewer workers than the agent's dashboard.
  static BoundedServer::Limits limits();

 private:
  bool hostAllowed(const std::string& host) const;

  Source source_;
  std::string bindAddress_;
  BoundedServer server_;
};
