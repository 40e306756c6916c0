#include "playback/plblink.h"

#include "bonding/srtsender.h"
#include "core/guardedthread.h"
#include "core/iglobalstate.h"
#include "core/log.h"
#include "playback/plbgroup.h"
#include "stream/chunkring.h"
#include "stream/plbpacket.h"
#include "stream/srtutils.h"

PLBLink::~PLBLink() {
  stop();
  --instances_;
}

bool PLBLink::start(PLBGroup* owner, std::string name, std::string ip, std::string id, uint32_t linkIndex) {
  group = owner;
  ifaceName = std::move(name);
  ifaceIp = std::move(ip);
  streamId = std::move(id);
  index = linkIndex;
  running = true;
  thread_ = std::thread([this] {
    runGuarded("plb-link", [this] { run(); });
    running = false;
  });
  return true;
}

bool PLBLink::connect() {
  IGlobalState& app = *globalState();
  socket = -1;
  std::string host;
  uint32_t port = 0;
  app.destinationFor(ifaceName, host, port);
  app.acquirePort(localPort);
  portHeld_ = true;
  LOG(" TRY PLB CONNECT from " + ifaceName + " to  destination : " + host + " : " + std::to_string(port));
  LOG("allocated port: " + std::to_string(localPort) + " for " + ifaceName);
  SRTSOCKET sock = srt_create_socket();
  if (sock == SRT_INVALID_SOCK) {
    LOG("-- ERROR: srt_create_socket FAILED");
    return false;
  }
  LOG(streamId);
  // Early failures close the socket; the port goes back when the link stops.
  auto fail = [&] {
    srt_close(sock);
    return false;
  };
  if (!configureLinkSocket(sock, streamId, ifaceName)) return fail();
  int connectTimeoutMs = 1000;
  setOption(sock, SRTO_CONNTIMEO, "SRTO_CONNTIMEO", &connectTimeoutMs, sizeof connectTimeoutMs);
  sockaddr_in target;
  if (!ipv4Address(host, static_cast<uint16_t>(port), target)) {
    LOG("-- ERROR: init_pton TARGET FAILED");
    return fail();
  }
  sockaddr_in source;
  if (!ipv4Address(ifaceIp, static_cast<uint16_t>(localPort & 0xFFFF), source)) {
    LOG("-- ERROR: init_pton SOURCE FAILED");
    return fail();
  }
  {
    // From here a stop closes this socket, which ends the connect attempt at once.
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopRequested_) return fail();
    connecting_ = sock;
  }
  // The lock covers the bind only: a connect that waits for its time-out holds up nobody else.
  app.lockConnect();
  int result = srt_bind(sock, reinterpret_cast<sockaddr*>(&source), sizeof source);
  app.unlockConnect();
  if (result != SRT_ERROR) result = srt_connect(sock, reinterpret_cast<sockaddr*>(&target), sizeof target);
  const std::string where = ifaceIp + " : " + std::to_string(localPort);
  std::lock_guard<std::mutex> lock(stopMutex_);
  connecting_ = SRT_INVALID_SOCK;
  if (result != SRT_ERROR && !stopRequested_) {
    LOG(" PLB CONNECT SUCCESS (" + where + " )");
    socket = sock;
    return true;
  }
  if (result == SRT_ERROR) LOG("-- ERROR: PLB: srt_connect failed  (" + where + ") ");
  srt_close(sock);
  socket = 0;
  return false;
}

void PLBLink::run() {
  ChunkRing ring(plb::kPacketSize, 10);
  if (!connect()) {
    LOG(std::string("-- ERROR: --FAILED PLB CONNECT: ") + srt_getlasterror_str() +
        "  for port: " + std::to_string(localPort));
    LOG("-- PBLink STOPPED--: " + ifaceName);
    return;
  }
  SRTSOCKET sock = socket;
  uint8_t buffer[plb::kPacketSize];
  while (srt_getsockstate(sock) != SRTS_CLOSED) {
    int n = srt_recv(sock, reinterpret_cast<char*>(buffer), sizeof buffer);
    if (n == SRT_ERROR) {
      LOG(srt_getlasterror_str());
      break;
    }
    ring.write(buffer, n);
    if (const uint8_t* packet = ring.take())
      group->onPacket(index, plb::readNumber(packet), plb::payloadOf(packet), plb::kPayloadSize);
  }
  LOG("-- PBLink STOPPED--: " + ifaceName);
}

void PLBLink::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopRequested_ = true;
    if (connecting_ != SRT_INVALID_SOCK) srt_close(connecting_);
  }
  SRTSOCKET sock = socket.exchange(0);
  if (sock > 0) srt_close(sock);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (portHeld_) {
    portHeld_ = false;
    globalState()->releasePort(localPort);
  }
}

void PLBLink::reportStats() {
  SRTSOCKET sock = socket.load();
  if (sock <= 0) return;
  SRT_TRACEBSTATS stats{};
  if (srt_bstats(sock, &stats, 1) == 0) globalState()->addTraffic(ifaceName, stats.byteRecvTotal, false);
}
