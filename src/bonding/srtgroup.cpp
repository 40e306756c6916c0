#include "bonding/srtgroup.h"

#include <algorithm>
#include <chrono>
#include <ctime>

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
int64_t steadyMs() { return steadyNs() / 1000000; }

std::string peerAddress(SRTSOCKET sock) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  std::string host;
  int port = 0;
  if (srt_getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET ||
      !net::hostAndPort(reinterpret_cast<const sockaddr*>(&peer), host, port))
    return "";
  return host + ":" + std::to_string(port);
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

int SRTGroup::chooseLink(const std::vector<Candidate>& candidates, double budgetMs) {
  double earliest = kNever;
  for (const Candidate& c : candidates)
    if (c.usable) earliest = std::min(earliest, c.expectedMs);
  if (earliest > budgetMs) return -1;
  double limit = std::min(earliest + kTieMs, budgetMs);
  int chosen = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!c.usable || c.expectedMs > limit) continue;
    if (chosen < 0 || c.lastGivenMs < candidates[static_cast<size_t>(chosen)].lastGivenMs) chosen = static_cast<int>(i);
  }
  return chosen;
}

int SRTGroup::probeLink(const std::vector<Candidate>& candidates, int chosen, int64_t nowMs) {
  int idlest = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!c.usable || static_cast<int>(i) == chosen || c.lastGivenMs >= nowMs - kIdleProbeMs) continue;
    if (idlest < 0 || c.lastGivenMs < candidates[static_cast<size_t>(idlest)].lastGivenMs) idlest = static_cast<int>(i);
  }
  return idlest;
}

bool SRTGroup::tooLate(double ageMs, double bestMs, double budgetMs, bool resend) {
  return ageMs + bestMs > (resend ? 2 * budgetMs : budgetMs);
}

void SRTGroup::startProcessing(SRTSOCKET incoming, std::string streamId, int32_t backupLevels) {
  LOG("GROUP START PROCESSING...");
  incoming_ = incoming;
  incomingOpen_ = true;
  streamId_ = std::move(streamId);
  callerAddress_ = peerAddress(incoming);
  startedEpochMs_ = context_.link.clockMs();
  backupLevels_ = backupLevels < 1                         ? 1
                  : backupLevels > ChunkQueues::kMaxLevels ? ChunkQueues::kMaxLevels
                                                           : backupLevels;
  maxDelayMs_ = context_.link.settings()->linkMaxDelayMs;
  LOG("USE ORIGINAL STREAM ID:" + streamId_);
  int latency = 0;
  int latencySize = sizeof latency;
  if (srt_getsockflag(incoming, SRTO_RCVLATENCY, &latency, &latencySize) == 0) ingestLatencyMs_ = latency;
  queues_ = std::make_unique<ChunkQueues>(backupLevels_);
  // Packet times count from here; the sending threads age chunks against it.
  originNs_ = steadyNs();
  static const char* const names[] = {"grp-send-0", "grp-send-1", "grp-send-2", "grp-send-3", "grp-send-4",
                                      "grp-send-5", "grp-send-6", "grp-send-7", "grp-send-8", "grp-send-9"};
  for (int i = 0; i < backupLevels_; ++i) {
    settledAtMs_[static_cast<size_t>(i)] = 0;
    sendingThreads_.emplace_back([this, i] { runGuarded(names[i], [&] { sendingLoop(i); }); });
  }
  // It holds the group, joins the sending threads and releases the group when it ends.
  if (!context_.startThread("grp-recv", [self = shared_from_this()] { self->receiveLoop(); })) {
    live_ = false;
    for (auto& t : sendingThreads_) t.join();
    closeIncoming();
  }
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
  auto links = senders();
  for (auto& link : links) link->reportTraffic();
  // Links that fail are reconnected, so a group lives while it has any; it ends with its caller.
  if (!links.empty()) return;
  live_ = false;
  LOG("group is NOT live");
  context_.link.event("group is NOT live");
  closeIncoming();
}

void SRTGroup::describe(StreamStatus& status) const {
  GroupStatus g;
  int64_t now = steadyMs();
  g.input.callerAddress = callerAddress_;
  g.input.streamId = streamId_;
  g.input.sinceMs = startedEpochMs_;
  g.input.present = live_ && lastInputMs_ > 0 && now - lastInputMs_ < 2000;
  g.input.kbps = g.input.present ? inputKbps_.load() : 0;
  int64_t lastAck = -1;
  for (auto& link : senders()) {
    g.links.push_back(link->status());
    lastAck = std::max(lastAck, link->lastAckMs());
  }
  g.ackAgeMs = lastAck >= 0 ? std::max<int64_t>(0, now - lastAck) : -1;
  g.droppedMs = static_cast<double>(droppedUs_.load()) / 1000;
  g.delayMs = delayMs_.load();
  g.droppedChunks = droppedChunks_;
  g.overloadSeconds = overloadSeconds_;
  g.resentChunks = resentChunks_;
  g.rescuedChunks = rescuedChunks_;
  g.copyBytes = copyBytes_;
  g.capacityKbps = capacityKbps_;
  status.groups.push_back(std::move(g));
}

int64_t SRTGroup::streamMs() const { return (steadyNs() - originNs_) / 1000000; }

void SRTGroup::receiveLoop() {
  groupId_ = std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(std::time(nullptr));
  InterfaceList ifaces = context_.link.interfaces();
  while (ifaces.empty() && live_) {
    // A caller that leaves, or the service stopping, ends the group meanwhile: nothing else would.
    if (srt_getsockstate(incoming_) > SRTS_CONNECTED || !context_.running()) live_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    context_.refreshInterfaces();
    ifaces = context_.link.interfaces();
  }
  if (live_) {
    spawnSenders(ifaces);
    context_.registerGroup(shared_from_this(), true);
    // A stop of the service that came before the registration did not see this group.
    if (!context_.running()) stop();
  }
  auto lastRespawn = std::chrono::steady_clock::now();
  const int checkPeriod = context_.link.settings()->checkIfacePeriodSec;
  Packetizer packer(*queues_, originNs_);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBuffer]);
  uint64_t markBytes = 0;
  int64_t markMs = steadyMs();
  while (live_) {
    int n = srt_recv(incoming_, reinterpret_cast<char*>(buffer.get()), kReceiveBuffer);
    if (n < 0) break;
    packer.ingest(buffer.get(), n, steadyNs());
    int64_t nowMs = steadyMs();
    uint64_t total = inputBytes_ += static_cast<uint64_t>(n);
    lastInputMs_ = nowMs;
    if (nowMs - markMs >= 1000) {
      inputKbps_ = static_cast<double>(total - markBytes) * 8 / static_cast<double>(nowMs - markMs);
      markBytes = total;
      markMs = nowMs;
    }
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
  for (auto& t : sendingThreads_) t.join();
  LOG_DBG("close incoming socket");
  context_.link.event("close incoming socket");
  closeIncoming();
  for (auto& sender : senders()) sender->close();
}

void SRTGroup::drain() {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + seconds(kDrainSeconds);
  // Done when a poll begun after the tail was queued finds every level with nothing queued and
  // its links holding nothing unacknowledged.
  const int64_t from = steadyMs();
  auto settled = [&] {
    for (int i = 0; i < backupLevels_; ++i)
      if (settledAtMs_[static_cast<size_t>(i)] <= from) return false;
    return true;
  };
  while (live_ && !settled() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
}

void SRTGroup::refreshLevelLinks(int level, Level& ls) {
  uint64_t generation = sendersGeneration_.load();
  if (generation == ls.linksGeneration) return;
  std::lock_guard<std::mutex> lock(sendersMutex_);
  ls.links.clear();
  for (auto& s : senders_)
    if (s->queueIndex == level) ls.links.push_back(s);
  ls.linksGeneration = sendersGeneration_.load();
}

void SRTGroup::resendUnacknowledged(int level, Level& ls, SRTSender& link) {
  // What the level holds goes back first, so the resent chunks stand ahead of it.
  if (ls.pending) queues_->putBack(level, std::move(ls.pending));
  ls.pending = {};
  size_t count = queues_->requeue(level, link.history, link.firstUnacknowledged());
  resentChunks_ += count;
}

void SRTGroup::rescueStuck(int level, Level& ls, SRTSender& link) {
  const LinkHealth& health = link.health();
  int64_t held = health.heldBytes();
  if (held <= 0) return;
  // Where a chunk would arrive instead: the best other link in service with room.
  double other = kNever;
  for (auto& l : ls.links)
    if (l.get() != &link && l->state() == LinkHealth::State::Up && l->hasRoomForChunk())
      other = std::min(other, l->health().expectedArrivalMs());
  // The last chunk the link holds waits longest: nothing to do if even it arrives in time.
  double last = health.arrivalAfterMs(held);
  if (last < other + kRescueGainMs) return;
  size_t first = link.firstUnacknowledged();
  const int64_t now = streamMs();
  int64_t ahead = held;
  size_t from = link.history.size();
  // Newest back to the first that need not move: copies go out oldest first.
  for (size_t i = link.history.size(); i > first; --i) {
    const SentHistory::Entry& e = link.history[i - 1];
    double expected = health.arrivalAfterMs(ahead);
    double age = static_cast<double>(now - plb::readSendTime(e.chunk->data()));
    if (expected < other + kRescueGainMs || age + expected < kRescueAfterMs) break;
    from = i - 1;
    ahead -= e.bytes;
  }
  size_t to = link.history.size();
  // Within what copies may take, the oldest first.
  size_t affordable = ls.copyBytes > 0 ? static_cast<size_t>(ls.copyBytes / plb::kChunkSize) : 0;
  if (to - from > affordable) to = from + affordable;
  if (from >= to) return;
  if (ls.pending) queues_->putBack(level, std::move(ls.pending));
  ls.pending = {};
  size_t count = queues_->rescue(level, link.history, from, to, &link);
  if (count == 0) return;
  ls.rescuedThisSecond += count;
  if (ls.rescuedFrom.find(" " + link.ifaceName) == std::string::npos) ls.rescuedFrom += " " + link.ifaceName;
  rescuedChunks_ += count;
  ls.copyBytes -= static_cast<double>(count) * plb::kChunkSize;
  copyBytes_ += count * static_cast<uint64_t>(plb::kChunkSize);
}

void SRTGroup::pollLinks(int level, Level& ls, int64_t now) {
  refreshLevelLinks(level, ls);
  if (now >= ls.nextScanMs) {
    // The adapter list, so a link whose interface went away is failed at once.
    ls.present = context_.scanAdapters();
    ls.nextScanMs = now + 500;
  }
  bool readdressed = false;
  for (auto& link : ls.links) {
    bool present = std::find(ls.present.begin(), ls.present.end(), std::make_pair(link->ifaceName, link->ifaceIp)) !=
                   ls.present.end();
    LinkHealth::State before = link->state();
    if (!present) {
      if (before == LinkHealth::State::Up) resendUnacknowledged(level, ls, *link);
      if (before != LinkHealth::State::Down) link->fail(now, "interface down");
      // An interface that came back with another address gets a new link at the respawn pass.
      for (auto& iface : ls.present)
        if (iface.first == link->ifaceName) readdressed = true;
      continue;
    }
    link->maybeConnect(now);
    double others = 0;
    for (auto& other : ls.links)
      if (other != link && other->state() == LinkHealth::State::Up) others += other->shownBytesPerMs();
    link->othersDeliver(others);
    LinkHealth::State after = link->poll(now);
    if (after == before) {
      if (after == LinkHealth::State::Up) rescueStuck(level, ls, *link);
      continue;
    }
    if (before == LinkHealth::State::Up && after != LinkHealth::State::Up) {
      // A suspect link is still open; one that is down has closed (broken, or reconnecting).
      LOG(std::string(after == LinkHealth::State::Suspect ? "-- LINK SUSPECT " : "-- LINK OUT OF USE ") +
          link->ifaceName + " " + link->ifaceIp + ": " + link->health().reason() + ", resending " +
          std::to_string(link->unacknowledgedChunks()) + " chunks");
      resendUnacknowledged(level, ls, *link);
      if (after == LinkHealth::State::Suspect)
        context_.link.event("link " + link->ifaceName + " suspect: " + link->health().reason());
    } else if (before == LinkHealth::State::Suspect && after == LinkHealth::State::Up) {
      LOG("-- LINK BACK " + link->ifaceName + " " + link->ifaceIp);
      context_.link.event("link " + link->ifaceName + " back in service");
    }
    if (after == LinkHealth::State::Up && !ls.served) {
      ls.served = true;
      ls.firstUpMs = streamMs();
    }
  }
  if (readdressed) dropReaddressed(level, ls);
  bool settled = !ls.pending && queues_->size(static_cast<int>(level)) == 0;
  for (auto& link : ls.links)
    if (link->state() == LinkHealth::State::Up && link->health().heldBytes() > 0) settled = false;
  settledAtMs_[static_cast<size_t>(level)] = settled ? now : 0;
}

void SRTGroup::dropReaddressed(int level, const Level& ls) {
  // Only links that can still be used stay in the group.
  std::lock_guard<std::mutex> lock(sendersMutex_);
  senders_.erase(std::remove_if(senders_.begin(), senders_.end(),
                                [&](const std::shared_ptr<SRTSender>& s) {
                                  if (s->queueIndex != level || s->state() != LinkHealth::State::Down) return false;
                                  for (auto& iface : ls.present)
                                    if (iface.first == s->ifaceName && iface.second != s->ifaceIp) return true;
                                  return false;
                                }),
                 senders_.end());
  ++sendersGeneration_;
}

bool SRTGroup::awaitingFirstLink(Level& ls) const {
  if (ls.served) return false;
  for (auto& link : ls.links)
    if (link->firstAttemptPending()) return true;
  return false;
}

double SRTGroup::collectCandidates(Level& ls) {
  std::vector<Candidate>& candidates = ls.candidates;
  candidates.clear();
  double soonest = kNever;
  for (auto& link : ls.links) {
    bool up = link->state() == LinkHealth::State::Up;
    const LinkHealth& h = link->health();
    double expected = up ? h.expectedArrivalMs() : kNever;
    if (up) soonest = std::min(soonest, h.soonestArrivalMs());
    bool avoided = link.get() == ls.pending.avoid;
    // What it holds in time, not counting a stall: a stalled link ranks last, but what it holds is known.
    bool full = up && expected - static_cast<double>(h.stalledMs()) - h.baseRttMs() / 2 > kMaxLinkQueueMs;
    candidates.push_back({up && !avoided && !full && link->hasRoomForChunk(), expected, link->lastGivenMs()});
  }
  return soonest;
}

bool SRTGroup::dispatch(int level, Level& ls, int64_t now) {
  double soonest = collectCandidates(ls);
  int chosen = chooseLink(ls.candidates, maxDelayMs_);
  if (chosen >= 0) {
    sendPending(level, ls, static_cast<size_t>(chosen), now);
    return true;
  }
  if (ls.pending.avoid) {
    // A copy that no other link can take now is let go while its link still holds the chunk.
    if (copyNotSent(ls, ls.pending)) {
      ls.pending = {};
      return true;
    }
    // That link already gave the chunk up (it failed and resent the rest): this is its only copy.
    ls.pending.avoid = nullptr;
    ls.pending.resend = true;
  }
  // Only what can no longer arrive in time is dropped: a rate that collapsed for one sample, or a
  // pause, does not mean a chunk cannot make it once the link delivers again.
  if (soonest == kNever) soonest = 0;
  if (!tooLate(chunkAgeMs(ls, *ls.pending.chunk), soonest, maxDelayMs_, ls.pending.resend)) return false;
  dropLate(level, ls, soonest);
  return true;
}

void SRTGroup::sendPending(int level, Level& ls, size_t chosen, int64_t now) {
  SRTSender& link = *ls.links[chosen];
  QueuedChunk sent = std::move(ls.pending);
  ls.pending = {};
  if (!sent.resend && !sent.avoid) {
    ls.copyBytes = std::min(ls.copyBytes + kCopyShare * plb::kChunkSize, kCopyReserveChunks * plb::kChunkSize);
    if (level == 0) {
      // Fresh chunks of the first copy only: resends and copies are the exception, not the path.
      double age = static_cast<double>(streamMs() - plb::readSendTime(sent.chunk->data()));
      double delay = chunkDelayMs(ingestLatencyMs_, std::max(0.0, age), ls.candidates[chosen].expectedMs);
      double before = delayMs_.load(std::memory_order_relaxed);
      delayMs_.store(before == 0 ? delay : before + kDelayWeight * (delay - before), std::memory_order_relaxed);
    }
  }
  if (!link.send(sent.chunk, now, sent.avoid != nullptr)) {
    // The chunk is the newest of the history: it goes out again with the rest.
    resendUnacknowledged(level, ls, link);
    link.fail(now, "send failed");
    return;
  }
  int probe = probeLink(ls.candidates, static_cast<int>(chosen), now);
  if (probe >= 0 && ls.copyBytes >= plb::kPacketSize) {
    SRTSender& idle = *ls.links[static_cast<size_t>(probe)];
    int32_t bytes = idle.sendProbe(sent.chunk, now);
    if (bytes == 0) {
      resendUnacknowledged(level, ls, idle);
      idle.fail(now, "send failed");
    }
    ls.copyBytes -= bytes;
    copyBytes_ += static_cast<uint64_t>(bytes);
  }
}

void SRTGroup::dropLate(int level, Level& ls, double soonestMs) {
  // Drop the oldest chunks down to half the budget, so the stream loses one run of whole chunks
  // rather than a chunk here and there (each gap costs the far end a wait).
  size_t dropped = 0;
  while (ls.pending) {
    bool resend = ls.pending.resend;
    if (dropped > 0 && !tooLate(chunkAgeMs(ls, *ls.pending.chunk), soonestMs, maxDelayMs_ / 2, resend)) break;
    ++dropped;
    copyNotSent(ls, ls.pending);
    ls.pending = queues_->takeEntry(level);
  }
  // What those chunks held of the stream, at the rate the camera sends: a chunk is eight packets.
  double inputKbps = inputKbps_.load();
  if (inputKbps > 0)
    droppedUs_ += static_cast<uint64_t>(static_cast<double>(dropped) * plb::kPacketsPerChunk * plb::kPayloadSize * 8 *
                                        1000 / inputKbps);
  if (ls.pending) queues_->putBack(level, std::move(ls.pending));
  ls.pending = {};
  ls.droppedThisSecond += dropped;
  droppedChunks_ += dropped;
}

bool SRTGroup::copyNotSent(Level& ls, const QueuedChunk& copy) {
  if (!copy.avoid) return false;
  for (auto& link : ls.links)
    if (link.get() == copy.avoid) return link->history.copyNotSent(copy.chunk.get());
  return false;
}

double SRTGroup::chunkAgeMs(const Level& ls, const Chunk& chunk) const {
  // Chunks of the first moments count their age from a little after the level's first link came
  // up: what piled up while the links connected, and their slow start, is the start of the stream,
  // not a delay to drop chunks for.
  return static_cast<double>(streamMs() - std::max(plb::readSendTime(chunk.data()), ls.firstUpMs + kStartGraceMs));
}

void SRTGroup::reportOverload(int level, Level& ls, int64_t now) {
  if (now - ls.reportMs < 1000) return;
  ls.reportMs = now;
  if (ls.rescuedThisSecond > 0) {
    LOG("-- LINK SLOW: backup level " + std::to_string(level) + " sent " + std::to_string(ls.rescuedThisSecond) +
        " chunks again over faster links, from" + ls.rescuedFrom);
    ls.rescuedThisSecond = 0;
    ls.rescuedFrom.clear();
  }
  if (ls.droppedThisSecond == 0) return;
  LOG_WARN("-- OVERLOAD: backup level " + std::to_string(level) + " dropped " + std::to_string(ls.droppedThisSecond) +
           " chunks it could not deliver within " + std::to_string(static_cast<int>(maxDelayMs_)) + " ms");
  context_.link.event("-- WARN: ALL SENDERS ARE BUSY (very hight incoming bitrate) --- backup level : " +
                      std::to_string(level));
  ls.droppedThisSecond = 0;
  ++overloadSeconds_;
}

void SRTGroup::estimateCapacity(const Level& ls) {
  double bytesPerMs = 0;
  for (auto& link : ls.links)
    if (link->state() == LinkHealth::State::Up) bytesPerMs += link->shownBytesPerMs();
  double kbps = bytesPerMs * 8;
  double before = capacityKbps_.load(std::memory_order_relaxed);
  capacityKbps_.store(before == 0 ? kbps : before + kCapacityWeight * (kbps - before), std::memory_order_relaxed);
}

void SRTGroup::sendingLoop(int level) {
  LOG_DBG("-- sending loop START for " + std::to_string(level));
  Level& ls = levels_[static_cast<size_t>(level)];
  while (live_) {
    int64_t now = steadyMs();
    if (now >= ls.nextPollMs) {
      pollLinks(level, ls, now);
      if (level == 0) estimateCapacity(ls);
      ls.nextPollMs = now + kPollMs;
      reportOverload(level, ls, now);
    }
    if (!ls.pending) ls.pending = queues_->takeEntry(level);
    if (!ls.pending) {
      queues_->waitForChunk(level, std::chrono::milliseconds(std::max<int64_t>(1, ls.nextPollMs - now)));
      continue;
    }
    // While the level's first links are still connecting the chunks wait: sending them now would
    // find no link and lose the start of the stream.
    if (awaitingFirstLink(ls) || !dispatch(level, ls, now)) {
      // Nothing can take the chunk yet: the next poll brings fresh figures.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(ls.nextPollMs - now, 1, kPollMs)));
    }
  }
  LOG_DBG("-- sending loop STOP for " + std::to_string(level));
}

void SRTGroup::spawnSenders(const InterfaceList& ifaces) {
  const std::string linkId = linkStreamId(streamId_, groupId_);
  LOG_DBG("GROUP ID:" + groupId_ + std::to_string(groupId_.size()));
  std::vector<bool> levelActive(static_cast<size_t>(backupLevels_), false);
  for (auto& s : senders())
    if (s->state() == LinkHealth::State::Up && s->queueIndex >= 0 && s->queueIndex < backupLevels_)
      levelActive[static_cast<size_t>(s->queueIndex)] = true;
  std::vector<int32_t> levels = levelsForNewLinks(levelActive, ifaces.size());
  for (size_t i = 0; i < ifaces.size(); ++i) {
    // Fully built before the sending threads can see it.
    auto link = std::make_shared<SRTSender>(context_.link, levels[i], ifaces[i].first, ifaces[i].second, linkId);
    std::lock_guard<std::mutex> lock(sendersMutex_);
    senders_.push_back(std::move(link));
    ++sendersGeneration_;
  }
}

void SRTGroup::respawnSenders() {
  InterfaceList ifaces = context_.link.interfaces();
  auto links = senders();
  InterfaceList missing;
  for (const auto& iface : ifaces) {
    bool served = false;
    // A link that failed is reconnected by its level; only interfaces without one need a link.
    for (auto& s : links)
      if (s->ifaceName == iface.first && s->ifaceIp == iface.second) served = true;
    if (!served) missing.push_back(iface);
  }
  if (missing.empty()) return;
  context_.link.event("-- SPAWN NEW SENDER FOR IFACES. Count: " + std::to_string(missing.size()));
  spawnSenders(missing);
}
