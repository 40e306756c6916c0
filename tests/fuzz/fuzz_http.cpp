// libFuzzer harness: raw bytes as an HTTP request to the control server, on a loopback
// connection to a WebServer in this process (with the application behind it), and the access
// checks on the same bytes. A file outside the web folder must never be served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/mainapp.h"
#include "core/access.h"
#include "platform/power.h"
#include "web/webserver.h"

namespace {
const char kOutside[] = "OUTSIDE-THE-WEB-FOLDER";

class NoBattery : public IPowerSource {
 public:
  unsigned batteryPercent() override { return 255; }
};

int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The agent's state service and web server, alive for the whole run (never torn down).
struct Rig {
  std::string dir;
  NoBattery power;
  MainApp* app = nullptr;
  WebServer* web = nullptr;

  Rig() {
    char pattern[] = "/tmp/dvfuzz-XXXXXX";
    dir = mkdtemp(pattern);
    std::ofstream(dir + "/config.ini") << "srt_port=" << freeUdpPort() << "\n";
    std::ofstream(dir + "/secret.txt") << kOutside;
    mkdir((dir + "/WEB").c_str(), 0755);
    std::ofstream(dir + "/WEB/index.html") << "<html></html>";
    symlink((dir + "/secret.txt").c_str(), (dir + "/WEB/link.txt").c_str());
    MainAppEnv env;
    env.configPath = [d = dir] { return d + "/config.ini"; };
    env.startTick = false;
    app = new MainApp(env);
    web = new WebServer(power);
    std::thread([this] { web->run(0, dir + "/WEB", "127.0.0.1"); }).detach();
    while (!(web->isRunning() && web->port > 0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

std::string exchange(int port, const uint8_t* data, size_t size) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);  // the request ends here: the server sees the end at once
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  std::string answer = exchange(r.web->port, data, size);
  if (answer.find(kOutside) != std::string::npos) __builtin_trap();

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names = webaccess::allowedNames("10.0.0.1", {"fe80::1", "192.168.1.2"}, "unit.example");
  std::string host = text.substr(0, text.find('\n'));
  std::string origin = text.substr(host.size() < text.size() ? host.size() + 1 : text.size());
  (void)webaccess::hostAllowed(host, names);
  if (webaccess::originAllowed(origin, host, names) && !webaccess::hostAllowed(host, names) && !origin.empty())
    __builtin_trap();  // a page is only ever accepted from a host this agent answers to
  if (webaccess::bearerMatches(text, "fuzz-token-0123") && text.find("fuzz-token-0123") == std::string::npos)
    __builtin_trap();
  return 0;
}
