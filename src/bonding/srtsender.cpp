#include "bonding/srtsender.h"

#include <algorithm>
#include <chrono>

#include "core/clock.h"
#include "core/log.h"
#include "stream/srtutils.h"

namespace {
// UDP, IP and SRT headers that libsrt counts in a send buffer's bytes.
constexpr int64_t kPacketOverhead = 44;
// A resend storm must outlast this while the link stays in service before the link reconnects.
constexpr int64_t kStormHoldMs = 250;
}  // namespace

SRTSender::SRTSender(const LinkContext& context, int32_t level, std::string name, std::string ip, std::string id,
                     LinkHealth::Params health)
    : ifaceName(std::move(name)),
      ifaceIp(std::move(ip)),
      queueIndex(level),
      streamId(std::move(id)),
      context_(context),
      health_(health) {
  ++instances_;
  status_.iface = ifaceName;
  status_.address = ifaceIp;
  status_.level = queueIndex;
  status_.sinceMs = context_.clockMs();
}

SRTSender::~SRTSender() {
  close();
  --instances_;
}

void SRTSender::maybeConnect(int64_t nowMs) {
  if (socket_ != SRT_INVALID_SOCK || (!resolving_ && nowMs < nextAttemptMs_)) return;
  HostResolver& resolver = *context_.resolver;
  if (!resolving_) {
    ++attempts_;
    attemptStartMs_ = nowMs;
    // A dark uplink is probed without a pause: each attempt keeps trying until the next is due, so
    // the link returns as soon as the network does; the back-off only spaces out new sockets.
    nextAttemptMs_ = nowMs + std::max(backoffMs_, kFirstConnectTimeoutMs);
    // Read and looked up again for every attempt: the setting may have changed, the name moved.
    Destination destination = context_.settings()->destinationFor(ifaceName);
    destHost_ = destination.host;
    destPort_ = destination.port;
    lookup_ = resolver.request(destHost_);
    resolving_ = true;
  }
  HostResolver::Result found;
  if (!resolver.collect(lookup_, found)) {
    if (nowMs - attemptStartMs_ < kResolveTimeoutMs) return;  // the level's thread goes on meanwhile
    resolver.forget(lookup_);
    found.error = "the name service gave no answer within " + std::to_string(kResolveTimeoutMs / 1000) + " s";
  }
  resolving_ = false;
  std::string cause;
  if (!found.ok) {
    cause = "cannot look up " + destHost_ + ": " + found.error + " (check the host name and this interface's DNS)";
  } else if (startConnect(nowMs, found.address, cause)) {
    return;
  }
  nextAttemptMs_ = nowMs + backoffMs_;
  backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
  connectFailed(nowMs, cause);
  closeSocket();  // gives back the port the attempt took
}

void SRTSender::connectFailed(int64_t nowMs, const std::string& cause) {
  error_ = "cannot connect to " + destHost_ + ":" + std::to_string(destPort_) + " (attempt " +
           std::to_string(attempts_) + "): " + cause;
  const std::string where = ifaceIp + (portHeld_ ? " : " + std::to_string(localPort_) : "");
  LOG_ERROR("-- ERROR: srt_connect failed  (" + where + ") " + ifaceName + " " + error_);
  context_.event("ERROR srt_connect failed  (" + where + ") " + ifaceName + " " + error_);
  health_.down(nowMs, "connect failed");
  publish(nowMs);
}

bool SRTSender::startConnect(int64_t nowMs, const std::string& address, std::string& cause) {
  localPort_ = context_.ports->acquire();
  portHeld_ = true;
  LOG("--- INIT SENDER (START) --- " + ifaceName + " queue index: " + std::to_string(queueIndex));
  LOG(" TRY CONNECT from " + ifaceName + " to  destination : " + destHost_ + " : " + std::to_string(destPort_) +
      (address != destHost_ ? " (" + address + ")" : ""));
  LOG_DBG("allocated port: " + std::to_string(localPort_) + " for " + ifaceName);

  SRTSOCKET sock = linksocket::create(streamId, context_.settings()->linkPassphrase, ifaceName, cause);
  if (sock == SRT_INVALID_SOCK) return false;
  auto abandon = [&](const std::string& why) {
    cause = why;
    srt_close(sock);
    return false;
  };
  // The connect runs in the background; the level's sending thread follows it.
  int blocking = 0;
  setOption(sock, SRTO_RCVSYN, "SRTO_RCVSYN", &blocking, sizeof blocking);
  // Sends are only made with room in the buffer; should one block all the same, it fails the link
  // instead of holding the level's thread (and its other links) for good.
  int sendTimeoutMs = 1000;
  setOption(sock, SRTO_SNDTIMEO, "SRTO_SNDTIMEO", &sendTimeoutMs, sizeof sendTimeoutMs);
  if (attempts_ > 1)
    linksocket::setConnectTimeout(sock, static_cast<int>(std::max<int64_t>(nextAttemptMs_ - nowMs, 1000)));
  sockaddr_in target, source;  // port 0 for a sender link: the system picks it
  std::string why;
  if (!linksocket::addresses(address, destPort_, ifaceIp, 0, target, source, why)) return abandon(why);
  int result;
  {
    // Held for the bind only: the connect itself does not block.
    auto hold = context_.holdConnect();
    result = srt_connect_bind(sock, reinterpret_cast<sockaddr*>(&source), reinterpret_cast<sockaddr*>(&target),
                              sizeof target);
  }
  if (result == -1) return abandon(std::string("libsrt: ") + srt_getlasterror_str());
  socket_ = sock;
  health_.connecting(nowMs);
  publish(nowMs);
  return true;
}

LinkHealth::State SRTSender::poll(int64_t nowMs) {
  if (socket_ == SRT_INVALID_SOCK) return health_.state();
  SRT_SOCKSTATUS st = srt_getsockstate(socket_);
  double connectRttMs = -1;  // set when the connect completes at this poll
  if (health_.state() == LinkHealth::State::Connecting) {
    if (st == SRTS_CONNECTING || !connectEnded(nowMs, st)) return health_.state();
    // A caller's connect is two round trips.
    connectRttMs = static_cast<double>(nowMs - attemptStartMs_) / 2;
    health_.connected(nowMs, connectRttMs);
  }
  if (st > SRTS_CONNECTED) {
    fail(nowMs, "connection broken (state " + std::to_string(st) + ")");
    return health_.state();
  }
  if (srt_bistats(socket_, &stats_, 0, 1) != 0) {
    fail(nowMs, "no statistics");
    return health_.state();
  }
  if (connectRttMs >= 0) {
    blindStart_.connected(nowMs, stats_.msRTT, connectRttMs);
    storm_.connected(nowMs);
    pacedBelow_.connected();
    lastOutOfServiceMs_ = nowMs;
  }
  if (blindStart_.restartDue({nowMs, stats_.pktRecvACKTotal, stats_.pktRetransTotal, stats_.msRTT})) {
    restart(nowMs, "libsrt began at " + std::to_string(static_cast<int>(blindStart_.startRttMs())) +
                       " ms round trip on a " + std::to_string(static_cast<int>(stats_.msRTT)) + " ms path");
    return health_.state();
  }
  bytesSent_.store(bytesBefore_ + stats_.byteSentTotal, std::memory_order_relaxed);
  availSndBuf_ = stats_.byteAvailSndBuf;
  LinkHealth::Reading r;
  r.nowMs = nowMs;
  r.unackedBytes = std::max<int64_t>(0, stats_.byteSndBuf - kPacketOverhead * stats_.pktSndBuf);
  // libsrt reports an assumed RTT until the first acknowledgement has been answered.
  r.rttMs = stats_.pktRecvACKTotal > 0 ? stats_.msRTT : 0;
  LinkHealth::State before = health_.state();
  LinkHealth::State now = health_.update(r);
  const std::string restartWhy = restartReason(nowMs, now, r.rttMs);
  if (!restartWhy.empty()) {
    // What it holds goes out again over the other links (the group sees the link leave service).
    restart(nowMs, restartWhy);
    return health_.state();
  }
  sentMeter_.note(nowMs, bytesSent_.load(std::memory_order_relaxed));
  if (health_.ackedBytes() > ackedSeen_) {
    ackedTotal_ += static_cast<uint64_t>(health_.ackedBytes() - ackedSeen_);
    ackedSeen_ = health_.ackedBytes();
  }
  ackedMeter_.note(nowMs, ackedTotal_);
  if (ackedMeter_.lastGrowthMs() >= 0) lastAckMs_.store(ackedMeter_.lastGrowthMs(), std::memory_order_relaxed);
  // A link that kept its connection long enough has earned a short back-off again.
  if (now == LinkHealth::State::Up && nowMs - connectedMs_ > kMaxBackoffMs) backoffMs_ = kFirstBackoffMs;
  if (now == LinkHealth::State::Down) {
    fail(nowMs, health_.reason());
  } else if (now != before || nowMs - lastPublishMs_ >= kPublishMs) {
    publish(nowMs);
  }
  return health_.state();
}

std::string SRTSender::restartReason(int64_t nowMs, LinkHealth::State now, double rttMs) {
  if (stormDue(nowMs, now))
    return "resending more than it delivers: " + std::to_string(storm_.resentBytes() / 1024) + " kB resent, " +
           std::to_string(storm_.ackedBytes() / 1024) + " kB delivered in the last second";
  PacedBelow::Reading p;
  p.nowMs = nowMs;
  p.unsentPackets = std::max(0, stats_.pktSndBuf - stats_.pktFlightSize);
  p.flightPackets = stats_.pktFlightSize;
  p.windowPackets = stats_.pktCongestionWindow;
  p.lossReports = stats_.pktSndLossTotal;
  p.rttMs = rttMs;
  p.baseRttMs = health_.baseRttMs();
  p.periodUs = stats_.usPktSndPeriod;
  p.ackedBytes = static_cast<int64_t>(ackedTotal_);
  p.inService = now == LinkHealth::State::Up;
  p.othersCover = othersBytesPerMs_ >= shownBytesPerMs();
  if (pacedBelow_.restartDue(p))
    return "libsrt paced it at " + std::to_string(static_cast<int>(pacedBelow_.pacedBytesPerSecond() / 1024)) +
           " kB/s for 1 s with packets waiting, while its path had no queue and lost nothing";
  return "";
}

double SRTSender::shownBytesPerMs() const {
  return std::min(health_.measuredBytesPerMs(), health_.deliveryBytesPerMs());
}

bool SRTSender::stormDue(int64_t nowMs, LinkHealth::State now) {
  const bool storm = storm_.update({nowMs, static_cast<int64_t>(stats_.byteRetransTotal), health_.ackedBytes()});
  // A link that went silent resends all it holds too, and is the health's to judge: it turns suspect
  // within its silence bound, and may show a late acknowledgement or two after that. A storm counts
  // only on a link in service through the whole second it is judged over, and while it lasts.
  if (now != LinkHealth::State::Up) lastOutOfServiceMs_ = nowMs;
  if (!storm || nowMs - lastOutOfServiceMs_ < ResendStorm::kWindowMs)
    stormSinceMs_ = -1;
  else if (stormSinceMs_ < 0)
    stormSinceMs_ = nowMs;
  if (stormSinceMs_ < 0 || nowMs - stormSinceMs_ < kStormHoldMs) return false;
  stormSinceMs_ = -1;
  return true;
}

bool SRTSender::connectEnded(int64_t nowMs, SRT_SOCKSTATUS st) {
  const std::string where = ifaceIp + " : " + std::to_string(localPort_);
  if (st != SRTS_CONNECTED) {
    const int rejectReason = srt_getrejectreason(socket_);
    LOG_WARN("-- WARNING connect time: " + std::to_string((nowMs - attemptStartMs_) / 1000));
    connectFailed(nowMs, connectFailureCause(rejectReason, nowMs - attemptStartMs_));
    closeSocket();
    return false;
  }
  error_.clear();
  LOG(" CONNECT SUCCESS (" + where + " )");
  LOG("--- INIT SENDER (END) --- " + ifaceName + " queue index: " + std::to_string(queueIndex));
  context_.event("link " + ifaceName + " up");
  everConnected_ = true;
  connectedMs_ = nowMs;
  mark_ = Counters{nowMs, 0, 0, 0};
  ackedSeen_ = 0;
  stats_ = SRT_TRACEBSTATS{};
  return true;
}

void SRTSender::fail(int64_t nowMs, const std::string& reason) {
  LOG_WARN("-- LINK DOWN " + ifaceName + " " + ifaceIp + ": " + reason);
  context_.event("link " + ifaceName + " down: " + reason);
  endConnection(nowMs, reason);
  // The next attempt follows the back-off from when this connection ended.
  nextAttemptMs_ = nowMs + backoffMs_;
  backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
  publish(nowMs);
}

void SRTSender::restart(int64_t nowMs, const std::string& reason) {
  LOG("-- LINK RESTART " + ifaceName + " " + ifaceIp + ": " + reason);
  context_.event("link " + ifaceName + " reconnecting: " + reason);
  endConnection(nowMs, "reconnecting: " + reason);
  nextAttemptMs_ = nowMs;
  publish(nowMs);
}

void SRTSender::endConnection(int64_t nowMs, const std::string& reason) {
  if (socket_ != SRT_INVALID_SOCK) {
    bytesBefore_ += static_cast<uint64_t>(stats_.byteSentTotal);
    bytesSent_.store(bytesBefore_, std::memory_order_relaxed);
    stats_ = SRT_TRACEBSTATS{};
    closeSocket();
  }
  health_.down(nowMs, reason);
}

bool SRTSender::hasRoomForChunk() const { return availSndBuf_ >= plb::kChunkSize; }

bool SRTSender::send(const ChunkPtr& chunk, int64_t nowMs, bool copy) {
  int32_t bytes = chunkBytes(*chunk);
  history.remember(chunk, bytes);
  history[history.size() - 1].copy = copy;
  health_.given(nowMs, bytes);
  availSndBuf_ -= bytes;
  lastGivenMs_ = nowMs;
  // One send for the whole chunk: libsrt then fills its packets to the MSS instead of cutting
  // each 1328-byte packet in two, and wakes its sending thread once. The bytes are the same.
  return sendAll(socket_, reinterpret_cast<const char*>(chunk->data()), bytes) != -1;
}

int32_t SRTSender::sendProbe(const ChunkPtr& chunk, int64_t nowMs) {
  if (sendAll(socket_, reinterpret_cast<const char*>(chunk->data()), plb::kPacketSize) == -1) return 0;
  history.remember(chunk, plb::kPacketSize, true);
  health_.given(nowMs, plb::kPacketSize);
  availSndBuf_ -= plb::kPacketSize;
  lastGivenMs_ = nowMs;
  return plb::kPacketSize;
}

size_t SRTSender::firstUnacknowledged() const {
  return history.firstUnacknowledged(std::max<int64_t>(0, health_.heldBytes()));
}

size_t SRTSender::unacknowledgedChunks() const {
  size_t count = 0;
  for (size_t i = firstUnacknowledged(); i < history.size(); ++i)
    if (!history[i].probe && !history[i].rescued) ++count;
  return count;
}

void SRTSender::closeSocket() {
  if (socket_ != SRT_INVALID_SOCK) {
    LOG("CLOSE SENDER " + ifaceIp + " : " + std::to_string(localPort_));
    srt_close(socket_);
    socket_ = SRT_INVALID_SOCK;
  }
  if (portHeld_) {
    context_.ports->release(localPort_);
    portHeld_ = false;
  }
}

void SRTSender::close() {
  if (resolving_) context_.resolver->forget(lookup_);
  resolving_ = false;
  closeSocket();
  nextAttemptMs_ = INT64_MAX;
}

void SRTSender::reportTraffic() { context_.traffic(ifaceName, bytesSent_.load(), true); }

void SRTSender::publish(int64_t nowMs) {
  lastPublishMs_ = nowMs;
  LinkStatus s;
  s.iface = ifaceName;
  s.address = ifaceIp;
  s.level = queueIndex;
  LinkHealth::State state = health_.state();
  s.state = LinkHealth::name(state);
  s.reason = health_.reason();
  s.error = error_;
  const int64_t epochNow = context_.clockMs();
  s.sinceMs = epochNow - (nowMs - health_.sinceMs());
  s.bytesSent = bytesSent_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (state != LinkHealth::State::Up && state != LinkHealth::State::Suspect) {
    // Not connected: it carries nothing now, and what it showed before is kept as such.
    s.lastSeen = status_.lastSeen;
    status_ = std::move(s);
    return;
  }
  s.outKbps = sentMeter_.kbps(nowMs);
  s.deliveredKbps = ackedMeter_.kbps(nowMs);
  s.rttMs = health_.srttMs();
  s.rttVarMs = health_.rttVarMs();
  double rate = health_.deliveryBytesPerMs();
  s.sendDelayMs = rate > 0 ? static_cast<double>(std::max<int64_t>(0, health_.heldBytes())) / rate : 0;
  if (nowMs - mark_.ms >= 1000) {
    int64_t sent = stats_.pktSentTotal - mark_.sent;
    const double sentPackets = static_cast<double>(sent);
    s.lossPercent = sent > 0 ? 100.0 * static_cast<double>(stats_.pktSndLossTotal - mark_.lost) / sentPackets : 0;
    s.retransPercent = sent > 0 ? 100.0 * static_cast<double>(stats_.pktRetransTotal - mark_.retrans) / sentPackets : 0;
    mark_ = Counters{nowMs, stats_.pktSentTotal, stats_.pktSndLossTotal, stats_.pktRetransTotal};
  } else {
    s.lossPercent = status_.lossPercent;
    s.retransPercent = status_.retransPercent;
  }
  s.lastSeen = {epochNow, s.outKbps, s.deliveredKbps, s.rttMs, s.lossPercent, s.retransPercent, s.sendDelayMs};
  status_ = std::move(s);
}

LinkStatus SRTSender::status() const {
  LinkStatus s;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    s = status_;
  }
  int64_t ackMs = lastAckMs();
  if (ackMs >= 0) {
    s.lastAckMs = context_.clockMs() - (steadyNowMs() - ackMs);
  }
  return s;
}
