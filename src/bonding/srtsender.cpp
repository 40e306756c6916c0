#include "bonding/srtsender.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "core/guardedthread.h"
#include "core/iglobalstate.h"
#include "core/log.h"
#include "stream/srtutils.h"

bool configureLinkSocket(SRTSOCKET sock, const std::string& streamId, const std::string& ifaceName) {
  if (srt_setsockopt(sock, 0, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size())) == -1) {
    LOG("-- ERROR: set streamid FAILED");
    return false;
  }
  if (!applyPassphrase(sock, globalState()->getValue("link_passphrase", ""), 0)) return false;
  int fileMode = SRTT_FILE;
  setOption(sock, SRTO_TRANSTYPE, "SRTO_TRANSTYPE", &fileMode, sizeof fileMode);
  int payload = 1328;
  setOption(sock, SRTO_PAYLOADSIZE, "SRTO_PAYLOADSIZE", &payload, sizeof payload);
  int mss = 1052;
  setOption(sock, SRTO_MSS, "SRTO_MSS", &mss, sizeof mss);
  int reuse = 0;
  setOption(sock, SRTO_REUSEADDR, "SRTO_REUSEADDR", &reuse, sizeof reuse);
  // File-mode sockets otherwise linger on close for minutes while data is unacknowledged,
  // blocking whichever thread closes the link.
  linger noLinger{0, 0};
  setOption(sock, SRTO_LINGER, "SRTO_LINGER", &noLinger, sizeof noLinger);
  // Binding to the address alone does not choose the outgoing interface on Linux: the main
  // routing table does. Bind to the device too, so the link really leaves through it.
  setOption(sock, SRTO_BINDTODEVICE, "SRTO_BINDTODEVICE", ifaceName.c_str(), static_cast<int>(ifaceName.size()));
  return true;
}

void SRTSender::init(int32_t level, std::string name, std::string ip, std::string id) {
  queueIndex = level;
  streamId = std::move(id);
  ifaceIp = std::move(ip);
  ifaceName = std::move(name);
  socket = SRT_INVALID_SOCK;
  active = false;
  LOG("--- INIT SENDER (START) --- " + ifaceName + " queue index: " + std::to_string(queueIndex));
  // Detached: the thread ends by itself after one attempt and holds the link until then.
  std::thread([self = shared_from_this()] {
    runGuarded("link-connect", [&] { self->connectThread(); });
    self->connectDone_.store(true, std::memory_order_release);
  }).detach();
}

void SRTSender::connectThread() {
  auto started = std::chrono::steady_clock::now();
  SRTSOCKET connected = SRT_INVALID_SOCK;
  if (connect(connected)) {
    socket.store(connected, std::memory_order_relaxed);
    open_ = true;
    active.store(true, std::memory_order_release);  // publishes the socket
    LOG("--- INIT SENDER (END) --- " + ifaceName + " queue index: " + std::to_string(queueIndex));
    return;
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  LOG("-- WARNING connect time: " + std::to_string(seconds.count()));
}

bool SRTSender::connect(SRTSOCKET& connected) {
  IGlobalState& app = *globalState();
  std::string host;
  uint32_t port = 0;
  app.destinationFor(ifaceName, host, port);
  app.acquirePort(localPort);
  LOG(" TRY CONNECT from " + ifaceName + " to  destination : " + host + " : " + std::to_string(port));
  LOG("allocated port: " + std::to_string(localPort) + " for " + ifaceName);

  SRTSOCKET sock = srt_create_socket();
  if (sock == SRT_INVALID_SOCK) {
    LOG("-- ERROR: srt_create_socket FAILED");
    app.releasePort(localPort);
    return false;
  }
  // Early failures close the socket and give the port back: nothing else will.
  auto fail = [&] {
    srt_close(sock);
    app.releasePort(localPort);
    return false;
  };
  if (!configureLinkSocket(sock, streamId, ifaceName)) return fail();

  sockaddr_in target;
  if (!ipv4Address(host, static_cast<uint16_t>(port), target)) {
    LOG("-- ERROR: init_pton TARGET FAILED");
    return fail();
  }
  sockaddr_in source;  // port 0 for a sender link: the system picks it
  if (!ipv4Address(ifaceIp, 0, source)) {
    LOG("-- ERROR: init_pton SOURCE FAILED");
    return fail();
  }

  app.lockConnect();
  int result =
      srt_connect_bind(sock, reinterpret_cast<sockaddr*>(&source), reinterpret_cast<sockaddr*>(&target), sizeof target);
  app.unlockConnect();

  const std::string where = ifaceIp + " : " + std::to_string(localPort);
  if (result != -1) {
    LOG(" CONNECT SUCCESS (" + where + " )");
    connected = sock;
    return true;
  }
  LOG("-- ERROR: srt_connect failed  (" + where + ") ");
  app.addLogEntry("ERROR srt_connect failed  (" + where + ") ");
  return fail();
}

bool SRTSender::readStats() {
  if (srt_bistats(socket.load(std::memory_order_relaxed), &stats, 0, 1) != 0) return false;
  bytesSent_.store(stats.byteSentTotal, std::memory_order_relaxed);
  return true;
}

void SRTSender::close() {
  if (!open_.exchange(false)) return;
  active = false;
  LOG("CLOSE SENDER " + ifaceIp + " : " + std::to_string(localPort));
  srt_close(socket.load());
  globalState()->releasePort(localPort);
}

void SRTSender::reportTraffic() { globalState()->addTraffic(ifaceName, bytesSent_.load(), true); }
