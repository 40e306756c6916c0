// libFuzzer harness: the endpoint's status server. The first bytes become the ids and names the
// status shows (a peer's choice), the rest an HTTP request sent as is over loopback to a
// StatusServer in this process. The documents stay valid JSON whatever the ids, and a request
// whose framing is ambiguous gets one 400 and nothing more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/boundedserver.h"
#include "endpoint/statusserver.h"

namespace {

using ep::EndpointStatus;
using ep::GroupStatus;
using ep::LinkStatus;
using ep::OutputStatus;

// The status server, alive for the whole run (never torn down).
struct Rig {
  std::mutex mutex;
  EndpointStatus shown;  // guarded by mutex
  StatusServer* server = nullptr;
  int port = -1;

  Rig() {
    server = new StatusServer(
        [this] {
          std::lock_guard<std::mutex> lock(mutex);
          return shown;
        },
        "127.0.0.1");
    server->localAddressSource = [] { return std::vector<std::string>{"192.0.2.7"}; };
    port = server->bind(0);
    std::thread([this] { server->serve(); }).detach();
    while (!server->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed with a reset, not left waiting: a long run would use up the loopback's ports.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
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

// The next field of `text` up to a NUL byte.
std::string field(const std::string& text, size_t& at) {
  size_t end = text.find('\0', at);
  if (end == std::string::npos) end = text.size();
  std::string f = text.substr(at, end - at);
  at = end < text.size() ? end + 1 : end;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  EndpointStatus status;
  status.version = field(text, at);
  GroupStatus g;
  g.id = field(text, at);
  g.streamId = field(text, at);
  OutputStatus o;
  o.target = field(text, at);
  g.outputs.push_back(o);
  g.name = g.streamId + " from " + field(text, at);
  LinkStatus l;
  l.peer = field(text, at);
  l.state = "up";
  g.links.push_back(l);
  status.groups.push_back(g);
  if (!nlohmann::json::accept(statusJson(status))) __builtin_trap();
  (void)statusMetrics(status);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.shown = status;
  }

  const std::string request = text.substr(at);
  const std::string answer = exchange(r.port, request);
  size_t headEnd = request.find("\r\n\r\n");
  if (headEnd != std::string::npos && headEnd < 4096 &&
      std::count(request.begin(), request.begin() + headEnd, '\n') < 32 &&
      BoundedServer::framingOf(request.substr(0, headEnd + 4)).kind == BoundedServer::Framing::Kind::Ambiguous) {
    // Refused before anything after the head is read (400, or 503 when the server is busy): nothing
    // hidden in it is answered. No answer at all: the connection could not be made.
    bool refused = answer.rfind("HTTP/1.1 400", 0) == 0 || answer.rfind("HTTP/1.1 503", 0) == 0;
    if (!answer.empty() && (!refused || answer.find("HTTP/1.1 ", 1) != std::string::npos)) {
      std::fprintf(stderr, "answer to an ambiguous request: %s\n", answer.c_str());
      __builtin_trap();
    }
  }
  return 0;
}
