#include "playback/plbgroup.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/clock.h"
#include "core/guardedthread.h"
#include "core/log.h"
#include "stream/plbpacket.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

namespace {
// The longest the group's thread waits for an arrival: a caller that left, a stop and the links'
// states are looked at this often while nothing comes.
constexpr int kIdleWaitMs = 100;
// Connections handed over at most at once in one wait's answer.
constexpr int kMaxReady = 16;
}  // namespace

void PLBGroup::startProcessing(SRTSOCKET clientSocket, std::string streamId) {
  LOG("PLB GROUP START PROCESSING...");
  clientSocket_ = clientSocket;
  streamId_ = std::move(streamId);
  stopFlag_ = false;
  auto self = shared_from_this();
  // Ends by itself once stopped or its caller is gone; the service joins it.
  bool started = context_.startThread("plb-group", [self] {
    try {
      self->loop();
    } catch (...) {
      self->cleanUp();  // the caller and the links are let go of however the loop ended
      throw;            // and the thread's guard logs why
    }
  });
  if (!started) cleanUp();
}

void PLBGroup::onPacket(uint32_t linkIndex, uint32_t number, const uint8_t* payload, int32_t size) {
  // Before the store: a number that comes after its gap was given up on still tells how long
  // gaps take to fill.
  wait_->arrived(number, steadyNowMs());
  reorder_->onPacket(number, payload, size, linkIndex);
}

void PLBGroup::describe(StreamStatus& status) const {
  if (!reorder_) return;
  PlaybackStatus p;
  p.streamId = streamId_;
  p.kbps = kbps_;
  auto k = reorder_->counters();
  p.delivered = k.delivered;
  p.skipped = k.skipped;
  p.sinceMs = startedEpochMs_;
  p.waitMs = waitMs_;
  status.playback.push_back(std::move(p));
}

bool PLBGroup::addConnection(uint32_t linkIndex, SRTSOCKET sock) {
  // Read without blocking: one connection with nothing to give must not hold up the others.
  bool blocking = false;
  if (srt_setsockopt(sock, 0, SRTO_RCVSYN, &blocking, sizeof blocking) != 0) {
    LOG_ERROR(std::string("-- ERROR: PLB: cannot wait for the link's data: ") + srt_getlasterror_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(linksMutex_);
  if (closed_ || epoll_ < 0) return false;
  // Listed before the epoll can report it, so the group's thread knows whose it is.
  added_.push_back({linkIndex, sock});
  int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (srt_epoll_add_usock(epoll_, sock, &events) != 0) {
    added_.pop_back();
    LOG_ERROR(std::string("-- ERROR: PLB: cannot wait for the link's data: ") + srt_getlasterror_str());
    return false;
  }
  return true;
}

void PLBGroup::readReady(int timeoutMs) {
  SRTSOCKET ready[kMaxReady];
  int count = kMaxReady;
  if (srt_epoll_wait(epoll_, ready, &count, nullptr, nullptr, timeoutMs, nullptr, nullptr, nullptr, nullptr) < 0)
    count = 0;  // the wait ran out
  {
    // Taken after the wait, so that a connection it reported is known.
    std::lock_guard<std::mutex> lock(linksMutex_);
    taking_.swap(added_);
  }
  for (const Added& a : taking_)
    readers_.push_back({a.link, a.sock, std::make_unique<ChunkRing>(plb::kPacketSize, 10)});
  taking_.clear();
  for (int i = 0; i < count; ++i) {
    auto it = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.sock == ready[i]; });
    if (it == readers_.end()) continue;  // ended already
    if (!readConnection(*it)) endConnection(static_cast<size_t>(it - readers_.begin()));
  }
}

bool PLBGroup::readConnection(Reader& reader) {
  uint8_t buffer[plb::kPacketSize];
  for (;;) {
    int n = srt_recv(reader.sock, reinterpret_cast<char*>(buffer), sizeof buffer);
    if (n == SRT_ERROR) {
      if (srt_getlasterror(nullptr) == SRT_EASYNCRCV) return srt_getsockstate(reader.sock) == SRTS_CONNECTED;
      LOG(srt_getlasterror_str());
      return false;
    }
    // A link in file mode reads nothing, at once and for as long as libsrt keeps the socket, once
    // the far end has closed it: that is its end.
    if (n == 0) return false;
    reader.ring->write(buffer, n);
    if (const uint8_t* packet = reader.ring->take())
      onPacket(reader.link, plb::readNumber(packet), plb::payloadOf(packet), plb::kPayloadSize);
  }
}

void PLBGroup::endConnection(size_t at) {
  const Reader reader = std::move(readers_[at]);
  readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(at));
  srt_epoll_remove_usock(epoll_, reader.sock);  // a closed socket has left it already
  std::lock_guard<std::mutex> lock(linksMutex_);
  for (auto& link : links_)
    if (link->index == reader.link) link->connectionEnded(reader.sock);
}

int32_t PLBGroup::deliver(bool& receiverOk) {
  waitMs_ = wait_->waitMs(steadyNowMs());
  reorder_->setWaitMs(waitMs_);
  ReorderBuffer::Due due;
  do {
    due = reorder_->deliverDue();
    if (due.skipped.count > 0) LOG_WARN(skipLine(due.skipped));
  } while (due.skipped.count > 0 && !due.writeFailed);
  if (due.writeFailed) {
    LOG_ERROR("OUT ERROR: left is closed. Shutdown group.");
    receiverOk = false;
  }
  return due.waitMs;
}

void PLBGroup::loop() {
  const std::shared_ptr<const AgentSettings> settings = context_.link.settings();
  LOG("PLBGroup START LOOP");
  groupId_ = std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(std::time(nullptr));
  startedEpochMs_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  prepare(*settings);
  if (!stopFlag_) startLinks();
  serve(settings->checkIfacePeriodSec);
  LOG("-- STOP GROUP");
  cleanUp();
}

void PLBGroup::prepare(const AgentSettings& settings) {
  const int inWaitMs = settings.inWaitMs;
  // The wait follows how long gaps take to fill on these links, from in_wait_ms up to this.
  const int inWaitMaxMs = std::max(inWaitMs, settings.inWaitMaxMs);
  const SRTSOCKET client = clientSocket_;
  ReorderBuffer::Settings reorder;
  reorder.waitMs = inWaitMs;
  reorder_ = std::make_unique<ReorderBuffer>(
      reorder,
      [client](const uint8_t* data, int32_t length) {
        return sendAll(client, reinterpret_cast<const char*>(data), length);
      },
      steadyNowMs);
  AdaptiveWait::Params waitParams;
  waitParams.floorMs = inWaitMs;
  waitParams.ceilingMs = inWaitMaxMs;
  // Until the links have shown how they swing, a gap is waited for as long as the ceiling allows.
  waitParams.startMs = inWaitMaxMs;
  wait_ = std::make_unique<AdaptiveWait>(waitParams);
  waitMs_ = wait_->waitMs(steadyNowMs());
  reorder_->setWaitMs(waitMs_);
  {
    std::lock_guard<std::mutex> lock(linksMutex_);
    epoll_ = srt_epoll_create();
  }
  if (epoll_ < 0) {
    LOG_ERROR(std::string("-- ERROR: PLB: cannot wait for the links' data: ") + srt_getlasterror_str());
    stopFlag_ = true;
  } else {
    // Between connections the group waits on an empty epoll until a gap's wait ends or it looks again.
    srt_epoll_set(epoll_, SRT_EPOLL_ENABLE_EMPTY);
  }
}

void PLBGroup::startLinks() {
  InterfaceList ifaces = context_.link.interfaces();
  while (ifaces.empty() && !stopFlag_) {
    // A caller that leaves, or the service stopping, ends the group meanwhile: nothing else would.
    if (srt_getsockstate(clientSocket_) > SRTS_CONNECTED || !context_.running()) stopFlag_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    context_.refreshInterfaces();
    ifaces = context_.link.interfaces();
  }
  if (stopFlag_) return;
  spawnLinks(ifaces);
  context_.registerGroup(shared_from_this(), false);
  // A stop of the service that came before the registration did not see this group.
  if (!context_.running()) stopFlag_ = true;
}

void PLBGroup::serve(int checkPeriodSec) {
  auto mark = std::chrono::steady_clock::now();
  auto checked = mark;
  auto rateMark = mark;
  uint64_t rateDelivered = 0;
  int32_t dueMs = -1;
  bool receiverOk = true;
  while (!stopFlag_) {
    // Wakes for an arrival, or when the open gap's wait ends.
    readReady(dueMs < 0 ? kIdleWaitMs : std::min(dueMs, kIdleWaitMs));
    dueMs = deliver(receiverOk);
    if (!receiverOk) break;
    auto now = std::chrono::steady_clock::now();
    if (now - rateMark >= std::chrono::seconds(1)) {
      const uint64_t delivered = reorder_->counters().delivered;
      const double seconds = std::chrono::duration<double>(now - rateMark).count();
      kbps_ = static_cast<double>(delivered - rateDelivered) * plb::kPayloadSize * 8 / 1000 / seconds;
      rateDelivered = delivered;
      rateMark = now;
    }
    if (now - checked > std::chrono::milliseconds(kIdleWaitMs)) {
      checked = now;
      if (!checkConnections()) break;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(now - mark).count() > checkPeriodSec) {
      mark = now;
      respawnLinks();
    }
  }
}

bool PLBGroup::checkConnections() {
  // A caller that left is noticed even while nothing arrives to be written to it.
  if (srt_getsockstate(clientSocket_) > SRTS_CONNECTED) {
    LOG_ERROR("OUT ERROR: left is closed. Shutdown group.");
    return false;
  }
  // libsrt takes a broken socket out of the epoll, and a link's stop closes its own.
  for (size_t i = readers_.size(); i-- > 0;)
    if (srt_getsockstate(readers_[i].sock) != SRTS_CONNECTED) {
      readConnection(readers_[i]);  // what it still holds
      endConnection(i);
    }
  return true;
}

void PLBGroup::cleanUp() {
  std::vector<std::unique_ptr<PLBLink>> links;
  {
    std::lock_guard<std::mutex> lock(linksMutex_);
    closed_ = true;
    links.swap(links_);
    added_.clear();
  }
  // All at once: a link waiting for its connection to end, or in its connect, wakes at its stop.
  for (auto& link : links) link->requestStop();
  for (auto& link : links) link->stop();
  readers_.clear();
  if (epoll_ >= 0) srt_epoll_release(epoll_);
  epoll_ = -1;
  size_t left = reorder_ ? reorder_->clear() : 0;
  LOG("-- CLEAR QUEUE: " + std::to_string(left));
  // Let go of only now: a caller that sees the links gone sees the group's end logged.
  links.clear();
  // The caller was handed to this group and nobody else will close it.
  srt_close(clientSocket_);
  ended_ = true;
}

void PLBGroup::spawnLinks(const InterfaceList& ifaces) {
  const std::string linkId = streamid::linkStreamId(streamId_, groupId_);
  LOG("GROUP ID:" + groupId_ + std::to_string(groupId_.size()));
  for (const auto& [name, ip] : ifaces) {
    LOG("SPAWN PLBLINK FOR IFACE:" + name + " IP:" + ip);
    std::lock_guard<std::mutex> lock(linksMutex_);
    if (closed_) return;
    auto link = std::make_unique<PLBLink>(context_.link);
    // Each link its own index: the reorder store weighs a number by the links that bring it.
    if (link->start(this, name, ip, linkId, nextLinkIndex_++)) {
      links_.push_back(std::move(link));
    } else {
      LOG("TEMPORARY SKIP IFACE: " + name + "  " + ip);
    }
  }
}

// On the group's thread: the only one that changes links_.
void PLBGroup::respawnLinks() {
  if (stopFlag_) return;
  InterfaceList ifaces = context_.link.interfaces();
  std::vector<std::unique_ptr<PLBLink>> ended;
  {
    std::lock_guard<std::mutex> lock(linksMutex_);
    // Only links that can still be used stay; a failed one is replaced below.
    auto firstEnded = std::stable_partition(links_.begin(), links_.end(),
                                            [](const std::unique_ptr<PLBLink>& l) { return l->isRunning(); });
    std::move(firstEnded, links_.end(), std::back_inserter(ended));
    links_.erase(firstEnded, links_.end());
    for (const auto& link : links_) {
      if (!link->isRunning()) continue;
      ifaces.erase(std::remove_if(ifaces.begin(), ifaces.end(),
                                  [&](const InterfaceEntry& e) {
                                    return e.first == link->ifaceName && e.second == link->ifaceIp;
                                  }),
                   ifaces.end());
    }
  }
  for (auto& link : ended) {
    link->stop();  // joins its finished thread, returns its port
    reorder_->linkGone(link->index);
  }
  if (ifaces.empty()) return;
  LOG("-- SPAWN NEW PLBLINK FOR IFACES. Count: " + std::to_string(ifaces.size()));
  spawnLinks(ifaces);
}

void PLBGroup::collectStats() {
  std::lock_guard<std::mutex> lock(linksMutex_);
  for (auto& link : links_) link->reportStats();
}
