/*
 * Serves the endpoint's status over HTTP through a BoundedServer with fixed connection limits. A
 * pre-routing handler checks the Host header of every request before its route runs: loopback
 * names pass at once, otherwise the bind address and the machine's addresses are tried, and
 * anything else gets 403 and a closed connection. Both routes call the Source function on each
 * request, so every answer is a fresh snapshot. bind() must succeed before serve() is called.
 */
#include "endpoint/statusserver.h"

#include "core/access.h"
#include "core/log.h"
#include "core/utils.h"
#include "platform/adapters.h"

BoundedServer::Limits StatusServer::limits() {
  BoundedServer::Limits l;
  // Each address may hold as many connections as the whole server, so one address can fill all
  // eight.
  l.workers = 16;
  l.maxConnections = 8;
  l.maxConnectionsPerAddress = 8;
  return l;
}

StatusServer::StatusServer(Source source, std::string bindAddress)
    : localAddressSource(localAddresses),
      source_(std::move(source)),
      bindAddress_(std::move(bindAddress)),
      server_(limits()) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  // A page whose name was made to point here (DNS rebinding) must not read the figures.
  server_.set_pre_routing_handler([this](Req req, Res res) {
    std::string host = req.get_header_value("Host");
    // Unhandled lets routing go on to /status or /metrics.
    if (hostAllowed(host)) return httplib::Server::HandlerResponse::Unhandled;
    LOG_WARN("HTTP: 403 " + req.method + " " + printableText(req.path) + " from " + req.remote_addr + ": Host \"" +
             printableText(host) + "\" is not this endpoint");
    res.status = 403;
    res.set_header("Connection", "close");
    // The refused connection is closed after the 403 rather than kept for further requests.
    BoundedServer::closeAfterAnswer();
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.Get("/status", [this](Req, Res res) { res.set_content(statusJson(source_()), "application/json"); });
  server_.Get("/metrics",
              [this](Req, Res res) { res.set_content(statusMetrics(source_()), "text/plain; version=0.0.4"); });
}

bool StatusServer::hostAllowed(const std::string& host) const {
  // The loopback names are worked out once per process and shared by every request.
  static const std::vector<std::string> kLoopback = webaccess::allowedNames("", {}, "");
  if (webaccess::hostAllowed(host, kLoopback)) return true;
  // Only a request by another name asks the system for the machine's addresses.
  return webaccess::hostAllowed(
      host, webaccess::allowedNames(bindAddress_,
                                    localAddressSource ? localAddressSource() : std::vector<std::string>{}, ""));
}

int StatusServer::bind(int port) {
  // With port 0 the server picks a free port and returns it; otherwise the asked port comes back
  // on success and -1 on failure.
  int got = port == 0 ? server_.bind_to_any_port(bindAddress_) : (server_.bind_to_port(bindAddress_, port) ? port : -1);
  // The backlog is widened only once a bind has succeeded.
  if (got >= 0) server_.widenBacklog();
  return got;
}

void StatusServer::serve() { server_.listen_after_bind(); }
