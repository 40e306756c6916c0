#include "web/webserver.h"

#include <pthread.h>

#include "app/log.h"
#include "platform/power.h"

WebServer::WebServer(IPowerSource& power) : power_(power) {
  server.Get("/hi",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("Hello World", "text/plain"); });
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
  pthread_setname_np(pthread_self(), "web");
  SysfsPowerSource power;
  WebServer server(power);
  server.run(port, webFolder);
}
