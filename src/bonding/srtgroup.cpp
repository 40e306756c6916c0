#include "bonding/srtgroup.h"

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/guardedthread.h"
#include "core/log.h"
#include "stream/packetizer.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs `body` on a detached, named thread; no exception leaves it.
template <class F>
void runDetached(const char* name, F body) {
  std::thread([name, body = std::move(body)]() mutable { runGuarded(name, body); }).detach();
}

}  // namespace

std::string SRTGroup::linkStreamId(const std::string& streamId, const std::string& groupId) {
  return streamid::linkStreamId(streamId, groupId);
}

std::vector<int32_t> SRTGroup::levelsForNewLinks(const std::vector<bool>& levelHasActiveLink, size_t count) {
  std::vector<int32_t> free;
  for (size_t i = 0; i < levelHasActiveLink.size(); ++i)
    if (!levelHasActiveLink[i]) free.push_back(static_cast<int32_t>(i));
  std::vector<int32_t> levels;
  for (size_t k = 0; k < count; ++k) levels.push_back(k < free.size() ? free[k] : 0);
  return levels;
}

int SRTGroup::chooseLink(const std::vector<Candidate>& candidates) {
  int best = -1;
  int64_t bestScore = -1;
  int64_t bestBandwidth = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (c.pktSndBuf > 0 && c.byteAvailSndBuf < plb::kChunkSize) continue;  // busy
    int64_t score = 2147483647 - static_cast<int64_t>(c.pktSndBuf);
    int64_t bandwidth = static_cast<int64_t>(c.mbpsBandwidth);
    if (score > bestScore || (score == bestScore && bandwidth > bestBandwidth)) {
      best = static_cast<int>(i);
      bestScore = score;
      bestBandwidth = bandwidth;
    }
  }
  return best;
}

void SRTGroup::startProcessing(SRTSOCKET incoming, std::string streamId, int32_t backupLevels) {
  LOG("GROUP START PROCESSING...");
  incoming_ = incoming;
  incomingOpen_ = true;
  streamId_ = std::move(streamId);
  backupLevels_ = backupLevels < 1                         ? 1
                  : backupLevels > ChunkQueues::kMaxLevels ? ChunkQueues::kMaxLevels
                                                           : backupLevels;
  bool found = false;
  std::string replacement;
  globalState()->streamIdOverride(found, replacement);
  if (!found) {
    LOG("USE ORIGINAL STREAM ID:" + streamId_);
  } else {
    streamId_ = replacement;
    LOG("RE-WRITE STREAM ID: " + streamId_);
  }
  queues_ = std::make_unique<ChunkQueues>(backupLevels_);
  auto self = shared_from_this();
  static const char* const names[] = {"grp-send-0", "grp-send-1", "grp-send-2", "grp-send-3", "grp-send-4",
                                      "grp-send-5", "grp-send-6", "grp-send-7", "grp-send-8", "grp-send-9"};
  for (int i = 0; i < backupLevels_; ++i) runDetached(names[i], [self, i] { self->sendingLoop(i); });
  runDetached("grp-recv", [self] { self->receiveLoop(); });
}

void SRTGroup::closeIncoming() {
  if (incomingOpen_.exchange(false)) srt_close(incoming_);
}

void SRTGroup::stop() {
  live_ = false;
  // Wakes the receive thread even when the caller has gone silent.
  closeIncoming();
}

void SRTGroup::autoResetQueues(int64_t limitBytes) { queues_->dropOverLimit(limitBytes); }

std::vector<std::shared_ptr<SRTSender>> SRTGroup::senders() const {
  std::lock_guard<std::mutex> lock(sendersMutex_);
  return senders_;
}

void SRTGroup::checkLive() {
  bool anyActive = false;
  bool firstStillConnecting = false;
  {
    std::lock_guard<std::mutex> lock(sendersMutex_);
    for (size_t i = 0; i < senders_.size(); ++i) {
      senders_[i]->reportTraffic();
      anyActive = anyActive || senders_[i]->isActive();
      if (i < firstLinks_ && !senders_[i]->connectDone()) firstStillConnecting = true;
    }
  }
  // A group whose first links are still connecting is given their chance before it is judged.
  if (anyActive || firstStillConnecting) return;
  live_ = false;
  LOG("group is NOT live");
  globalState()->addLogEntry("group is NOT live");
  closeIncoming();
}

void SRTGroup::receiveLoop() {
  IGlobalState& app = *globalState();
  groupId_ = std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(std::time(nullptr));
  InterfaceList ifaces = app.interfaces();
  while (ifaces.empty() && live_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    app.refreshInterfaces();
    ifaces = app.interfaces();
  }
  if (live_) {
    spawnSenders(ifaces);
    {
      std::lock_guard<std::mutex> lock(sendersMutex_);
      firstLinks_ = senders_.size();
    }
    app.registerGroup(shared_from_this(), true);
  }
  auto lastRespawn = std::chrono::steady_clock::now();
  const int checkPeriod = intSetting(app, "check_iface_period_sec", 20);
  Packetizer packer(*queues_, steadyNs());
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBuffer]);
  while (live_) {
    int n = srt_recv(incoming_, reinterpret_cast<char*>(buffer.get()), kReceiveBuffer);
    if (n < 0) break;
    packer.ingest(buffer.get(), n, steadyNs());
    auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - lastRespawn).count() > checkPeriod) {
      respawnSenders();
      lastRespawn = now;
    }
  }
  // A caller that ended its stream by itself still gets its tail delivered; a stopped group does not wait.
  if (live_) {
    packer.flush();
    drain();
  }
  live_ = false;
  LOG("close incoming socket");
  app.addLogEntry("close incoming socket");
  closeIncoming();
  for (auto& sender : senders()) sender->close();
}

void SRTGroup::drain() {
  using namespace std::chrono;
  draining_ = true;
  auto deadline = steady_clock::now() + seconds(kDrainSeconds);
  // Done when every queue is empty and every active link's peer has acknowledged all it was sent.
  auto settled = [this] {
    for (int i = 0; i < backupLevels_; ++i)
      if (queues_->size(i) > 0) return false;
    for (auto& s : senders()) {
      if (!s->isActive()) continue;
      SRT_TRACEBSTATS st{};
      if (srt_bstats(s->socket.load(), &st, 0) == 0 && st.pktSndBuf > 0) return false;
    }
    return true;
  };
  while (live_ && !settled() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
}

void SRTGroup::checkIdleLinks(int level) {
  // Nothing to send, so no send can fail: find broken links here, and put back what they carried.
  for (auto& sender : senders()) {
    if (sender->queueIndex != level || !sender->isActive()) continue;
    int state = srt_getsockstate(sender->socket.load(std::memory_order_relaxed));
    if (state <= SRTS_CONNECTED) continue;
    LOG(" sock_status: " + std::to_string(state));
    emergencySafeDataFromSender(*sender);
    sender->close();
  }
}

void SRTGroup::sendingLoop(int level) {
  LOG("-- sending loop START for " + std::to_string(level));
  while (live_) {
    // While the level's links are still connecting the chunks wait in the queue: sending them now
    // would find no link and lose the start of the stream.
    if (awaitingFirstLink(level)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ChunkPtr chunk = queues_->take(level);
    if (!chunk) {
      if (draining_) checkIdleLinks(level);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (!dispatchChunk(level, *chunk)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  LOG("-- sending loop STOP for " + std::to_string(level));
}

bool SRTGroup::awaitingFirstLink(int level) {
  if (levelServed_[static_cast<size_t>(level)]) return false;
  bool connecting = false;
  for (auto& sender : senders()) {
    if (sender->queueIndex != level) continue;
    if (sender->isActive()) {
      levelServed_[static_cast<size_t>(level)] = true;  // from now on chunks go out as they come
      return false;
    }
    connecting = connecting || !sender->connectDone();
  }
  return connecting;
}

bool SRTGroup::dispatchChunk(int level, const Chunk& chunk) {
  std::vector<std::shared_ptr<SRTSender>> links;
  std::vector<Candidate> candidates;
  for (auto& sender : senders()) {
    if (sender->queueIndex != level || !sender->isActive()) continue;
    SRTSOCKET sock = sender->socket.load(std::memory_order_relaxed);
    int state = srt_getsockstate(sock);
    if (state > SRTS_CONNECTED) LOG(" sock_status: " + std::to_string(state));
    if (!sender->readStats()) {
      LOG("-- WARN: no srt_bstats => stopSender " + sender->ifaceName + ": " + sender->ifaceIp + "  " +
          " sock_status: " + std::to_string(state));
      emergencySafeDataFromSender(*sender);
      sender->close();
      continue;
    }
    links.push_back(sender);
    candidates.push_back({sender->stats.pktSndBuf, sender->stats.byteAvailSndBuf, sender->stats.mbpsBandwidth});
  }
  int chosen = chooseLink(candidates);
  if (chosen < 0) {
    globalState()->addLogEntry("-- WARN: ALL SENDERS ARE BUSY (very hight incoming bitrate) --- backup level : " +
                               std::to_string(level));
    return false;
  }
  SRTSender& link = *links[static_cast<size_t>(chosen)];
  link.remember(chunk);
  SRTSOCKET sock = link.socket.load(std::memory_order_relaxed);
  for (int k = 0; k < plb::kPacketsPerChunk; ++k) {
    const char* piece = reinterpret_cast<const char*>(chunk.data()) + k * plb::kPacketSize;
    if (plb::readNumber(chunk.data() + k * plb::kPacketSize) == 0) break;  // the end of a final chunk
    if (sendAll(sock, piece, plb::kPacketSize) == -1) {
      emergencySafeDataFromSender(link);
      link.close();
      return false;
    }
  }
  return true;
}

void SRTGroup::emergencySafeDataFromSender(SRTSender& sender) { queues_->requeue(sender.queueIndex, sender.history); }

void SRTGroup::spawnSenders(const InterfaceList& ifaces) {
  const std::string linkId = linkStreamId(streamId_, groupId_);
  LOG("GROUP ID:" + groupId_ + std::to_string(groupId_.size()));
  std::vector<bool> levelActive(static_cast<size_t>(backupLevels_), false);
  for (auto& s : senders())
    if (s->isActive() && s->queueIndex >= 0 && s->queueIndex < backupLevels_)
      levelActive[static_cast<size_t>(s->queueIndex)] = true;
  std::vector<int32_t> levels = levelsForNewLinks(levelActive, ifaces.size());
  for (size_t i = 0; i < ifaces.size(); ++i) {
    auto link = std::make_shared<SRTSender>();
    {
      std::lock_guard<std::mutex> lock(sendersMutex_);
      senders_.push_back(link);
    }
    link->init(levels[i], ifaces[i].first, ifaces[i].second, linkId);
  }
}

void SRTGroup::respawnSenders() {
  InterfaceList ifaces = globalState()->interfaces();
  auto links = senders();
  InterfaceList missing;
  for (const auto& iface : ifaces) {
    bool served = false;
    for (auto& s : links)
      if (s->isActive() && s->ifaceName == iface.first && s->ifaceIp == iface.second) served = true;
    if (!served) missing.push_back(iface);
  }
  if (missing.empty()) return;
  globalState()->addLogEntry("-- SPAWN NEW SENDER FOR IFACES. Count: " + std::to_string(missing.size()));
  spawnSenders(missing);
}
