#include "playback/plblink.h"

#include <algorithm>
#include <chrono>

#include "core/guardedthread.h"
#include "core/log.h"
#include "playback/plbgroup.h"
#include "stream/chunkring.h"
#include "stream/linksocket.h"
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
  socket = -1;
  connectTimedOut_ = false;  // an early failure must not pass for a time-out and be retried at once
  const std::shared_ptr<const AgentSettings> settings = context_.settings();
  const Destination destination = settings->destinationFor(ifaceName);
  // Looked up again for every connect, so a name that moved is followed; bounded, so a name service
  // that is away holds up neither this link nor its stop for long.
  HostResolver::Result found =
      context_.resolver->resolve(destination.host, std::chrono::milliseconds(linksocket::kResolveTimeoutMs));
  if (!found.ok) {
    LOG_ERROR("-- ERROR: PLB: cannot look up " + destination.host + " for " + ifaceName + ": " + found.error);
    return false;
  }
  releaseRetiredPorts(false);
  if (!portHeld_) localPort = context_.ports->acquire();  // one never bound is used again
  portHeld_ = true;
  LOG(" TRY PLB CONNECT from " + ifaceName + " to  destination : " + destination.host + " : " +
      std::to_string(destination.port));
  LOG("allocated port: " + std::to_string(localPort) + " for " + ifaceName);
  LOG(streamId);
  std::string cause;
  SRTSOCKET sock = linksocket::create(streamId, settings->linkPassphrase, ifaceName, cause);
  if (sock == SRT_INVALID_SOCK) return false;
  // Early failures close the socket; the port goes back when the link stops.
  auto fail = [&] {
    srt_close(sock);
    return false;
  };
  // A connect takes two round trips: one that follows a connection over a long path gets time
  // for them, with room for a lost handshake packet.
  int connectTimeoutMs = std::max(connectTimeoutMs_, static_cast<int>(4 * lastRttMs_));
  linksocket::setConnectTimeout(sock, connectTimeoutMs);
  sockaddr_in target, source;
  if (!linksocket::addresses(found.address, destination.port, ifaceIp, localPort, target, source, cause)) return fail();
  {
    // From here a stop closes this socket, which ends the connect attempt at once.
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopRequested_) return fail();
    connecting_ = sock;
  }
  int result = bindFreePort(sock, source);
  if (result != SRT_ERROR) result = srt_connect(sock, reinterpret_cast<sockaddr*>(&target), sizeof target);
  return finishConnect(sock, result, destination, connectTimeoutMs);
}

int PLBLink::bindFreePort(SRTSOCKET sock, sockaddr_in& source) {
  // The lock covers the bind only: a connect that waits for its time-out holds up nobody else.
  auto hold = context_.holdConnect();
  int result = srt_bind(sock, reinterpret_cast<sockaddr*>(&source), sizeof source);
  // libsrt holds a port for about a second after its socket closed, and a stop gives back the
  // ports of links just closed: take another and keep this one out of the pool until this link's
  // next connect, so that no other link tries it meanwhile.
  for (int tries = 1; result == SRT_ERROR && tries < kBindTries; ++tries) {
    const uint32_t taken = localPort;
    localPort = context_.ports->acquire();
    retiredPorts_.push_back({SRT_INVALID_SOCK, taken});
    LOG_WARN("-- PLB PORT " + std::to_string(taken) + " is taken (" + srt_getlasterror_str() + "): trying " +
             std::to_string(localPort));
    source.sin_port = htons(static_cast<uint16_t>(localPort & 0xFFFF));
    result = srt_bind(sock, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  return result;
}

bool PLBLink::finishConnect(SRTSOCKET sock, int result, const Destination& destination, int timeoutMs) {
  const std::string where = ifaceIp + " : " + std::to_string(localPort);
  std::lock_guard<std::mutex> lock(stopMutex_);
  connecting_ = SRT_INVALID_SOCK;
  if (result != SRT_ERROR && !stopRequested_) {
    LOG(" PLB CONNECT SUCCESS (" + where + " )");
    socket = sock;
    return true;
  }
  connectTimedOut_ = result == SRT_ERROR && srt_getlasterror(nullptr) == SRT_ENOSERVER;
  if (result == SRT_ERROR)
    LOG_ERROR("-- ERROR: PLB: srt_connect failed  (" + where + ") to " + destination.host + ":" +
              std::to_string(destination.port) + ": " + connectFailureCause(srt_getrejectreason(sock), timeoutMs));
  if (!stopRequested_) {  // a stop closed it already, and the port goes back at the stop
    srt_close(sock);
    retiredPorts_.push_back({sock, localPort});
    portHeld_ = false;
  }
  socket = 0;
  return false;
}

bool PLBLink::interfaceListed() {
  const InterfaceList ifaces = context_.interfaces();
  return std::find(ifaces.begin(), ifaces.end(), InterfaceEntry{ifaceName, ifaceIp}) != ifaces.end();
}

void PLBLink::run() {
  int64_t backoffMs = 0;
  bool carried = false;  // a connection of this link has carried the stream
  for (;;) {
    if (connect()) {
      carried = true;
      const auto connectedAt = std::chrono::steady_clock::now();
      if (!receive()) break;
      // The far end closed the link (or libsrt gave up on it) while the group still wants it. The
      // uplinks' back-off: a connection that held as long as its longest step earns the first again.
      if (std::chrono::steady_clock::now() - connectedAt >= std::chrono::milliseconds(linksocket::kMaxBackoffMs))
        backoffMs = 0;
    } else if (stopping()) {
      break;
    } else if (connectTimedOut_ && connectTimeoutMs_ < kLongConnectTimeoutMs) {
      connectTimeoutMs_ = kLongConnectTimeoutMs;
      LOG_WARN("-- PLB CONNECT TIMED OUT " + ifaceName + ": trying again with " +
               std::to_string(kLongConnectTimeoutMs) + " ms");
      continue;
    } else if (!carried || !interfaceListed()) {
      LOG_ERROR(std::string("-- ERROR: --FAILED PLB CONNECT: ") + srt_getlasterror_str() +
                "  for port: " + std::to_string(localPort));
      break;
    } else if (connectTimedOut_) {
      // An uplink that is dark for a while: libsrt repeats its handshake all through an attempt, so
      // the next one follows at once and the link is back as soon as the path is.
      continue;
    }
    LOG("-- PLB LINK RECONNECT " + ifaceName + " in " + std::to_string(backoffMs) + " ms");
    if (!pause(backoffMs)) break;
    backoffMs = backoffMs == 0 ? linksocket::kFirstBackoffMs : std::min(backoffMs * 2, linksocket::kMaxBackoffMs);
  }
  LOG("-- PBLink STOPPED--: " + ifaceName);
}

bool PLBLink::receive() {
  const SRTSOCKET sock = socket;
  if (sock <= 0) return false;  // stopped as the connect completed
  // Not a close by the far end: the link ends rather than connect again.
  const bool setUp = group->addConnection(index, sock);
  if (setUp) {
    // The group reads it; a stop or the group's word that it ended wakes this thread.
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopped_.wait(lock, [&] { return stopRequested_ || ended_ == sock; });
  }
  // stop() closes the socket it finds; whichever side takes it closes it. The interface's byte
  // total keeps what this connection carried, so it never falls.
  SRTSOCKET mine = sock;
  if (socket.compare_exchange_strong(mine, 0)) {
    SRT_TRACEBSTATS stats{};
    if (srt_bstats(sock, &stats, 0) == 0) {
      bytesBefore_ += stats.byteRecvTotal;
      lastRttMs_ = stats.msRTT;
    }
    srt_close(sock);
    // libsrt keeps the port bound for a while after a connection the far end closed.
    retiredPorts_.push_back({sock, localPort});
    portHeld_ = false;
  }
  return setUp && !stopping();
}

void PLBLink::connectionEnded(SRTSOCKET sock) {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    ended_ = sock;
  }
  stopped_.notify_all();
}

bool PLBLink::stopping() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  return stopRequested_;
}

bool PLBLink::pause(int64_t ms) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  return !stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested_; });
}

void PLBLink::requestStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopRequested_ = true;
    if (connecting_ != SRT_INVALID_SOCK) srt_close(connecting_);
    connecting_ = SRT_INVALID_SOCK;
  }
  stopped_.notify_all();
  SRTSOCKET sock = socket.exchange(0);
  if (sock > 0) srt_close(sock);
}

void PLBLink::stop() {
  requestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (portHeld_) {
    portHeld_ = false;
    context_.ports->release(localPort);
  }
  releaseRetiredPorts(true);
}

void PLBLink::releaseRetiredPorts(bool all) {
  auto stillBound = [all](const RetiredPort& r) { return !all && srt_getsockstate(r.socket) != SRTS_NONEXIST; };
  auto firstFree = std::stable_partition(retiredPorts_.begin(), retiredPorts_.end(), stillBound);
  for (auto it = firstFree; it != retiredPorts_.end(); ++it) context_.ports->release(it->port);
  retiredPorts_.erase(firstFree, retiredPorts_.end());
}

void PLBLink::reportStats() {
  uint64_t bytes = bytesBefore_;
  SRTSOCKET sock = socket.load();
  SRT_TRACEBSTATS stats{};
  if (sock > 0 && srt_bstats(sock, &stats, 0) == 0) bytes += stats.byteRecvTotal;
  // A pass that meets a reconnect half-way must not report a total that falls.
  reported_ = std::max(reported_, bytes);
  if (reported_ > 0) context_.traffic(ifaceName, reported_, false);
}
