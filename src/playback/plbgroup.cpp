#include "playback/plbgroup.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/guardedthread.h"
#include "core/log.h"
#include "stream/plbpacket.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

void PLBGroup::startProcessing(SRTSOCKET clientSocket, std::string streamId) {
  LOG("PLB GROUP START PROCESSING...");
  clientSocket_ = clientSocket;
  streamId_ = std::move(streamId);
  spawnIdle_ = true;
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
  {
    // Before the store: a number that comes after its gap was given up on still tells how long
    // gaps take to fill.
    std::lock_guard<std::mutex> lock(waitMutex_);
    if (wait_) wait_->arrived(number, ReorderBuffer::steadyNowMs());
  }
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

void PLBGroup::loop() {
  const std::shared_ptr<const AgentSettings> settings = context_.link.settings();
  LOG("PLBGroup START LOOP");
  groupId_ = std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + std::to_string(std::time(nullptr));
  const int inWaitMs = settings->inWaitMs;
  // The wait follows how long gaps take to fill on these links, from in_wait_ms up to this.
  const int inWaitMaxMs = std::max(inWaitMs, settings->inWaitMaxMs);
  startedEpochMs_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int checkPeriod = settings->checkIfacePeriodSec;
  const SRTSOCKET client = clientSocket_;
  ReorderBuffer::Settings reorder;
  reorder.waitMs = inWaitMs;
  reorder.idleSleepMs = inWaitMs;
  reorder_ = std::make_unique<ReorderBuffer>(
      reorder,
      [client](const uint8_t* data, int32_t length) {
        return sendAll(client, reinterpret_cast<const char*>(data), length);
      },
      [](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, ReorderBuffer::steadyNowMs,
      stopFlag_);

  AdaptiveWait::Params waitParams;
  waitParams.floorMs = inWaitMs;
  waitParams.ceilingMs = inWaitMaxMs;
  // Until the links have shown how they swing, a gap is waited for as long as the ceiling allows.
  waitParams.startMs = inWaitMaxMs;
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    wait_ = std::make_unique<AdaptiveWait>(waitParams);
    waitMs_ = wait_->waitMs(ReorderBuffer::steadyNowMs());
  }
  reorder_->setWaitMs(waitMs_);

  InterfaceList ifaces = context_.link.interfaces();
  while (ifaces.empty() && !stopFlag_) {
    // A caller that leaves, or the service stopping, ends the group meanwhile: nothing else would.
    if (srt_getsockstate(client) > SRTS_CONNECTED || !context_.running()) stopFlag_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    context_.refreshInterfaces();
    ifaces = context_.link.interfaces();
  }
  if (!stopFlag_) {
    spawnLinks(ifaces);
    context_.registerGroup(shared_from_this(), false);
    // A stop of the service that came before the registration did not see this group.
    if (!context_.running()) stopFlag_ = true;
  }

  auto mark = std::chrono::steady_clock::now();
  auto callerChecked = mark;
  auto rateMark = mark;
  uint64_t rateDelivered = 0;
  while (!stopFlag_) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(waitMutex_);
      waitMs_ = wait_->waitMs(ReorderBuffer::steadyNowMs());
    }
    reorder_->setWaitMs(waitMs_);
    if (now - rateMark >= std::chrono::seconds(1)) {
      const uint64_t delivered = reorder_->counters().delivered;
      const double seconds = std::chrono::duration<double>(now - rateMark).count();
      kbps_ = static_cast<double>(delivered - rateDelivered) * plb::kPayloadSize * 8 / 1000 / seconds;
      rateDelivered = delivered;
      rateMark = now;
    }
    // A caller that left is noticed even while nothing arrives to be written to it.
    if (now - callerChecked > std::chrono::milliseconds(100)) {
      callerChecked = now;
      if (srt_getsockstate(client) > SRTS_CONNECTED) {
        LOG("OUT ERROR: left is closed. Shutdown group.");
        break;
      }
    }
    if (spawnIdle_ && std::chrono::duration_cast<std::chrono::seconds>(now - mark).count() > checkPeriod) {
      spawnIdle_ = false;
      mark = now;
      // One at a time (spawnIdle); the clean-up waits for it, the service joins it.
      if (!context_.startThread("plb-recheck", [self = shared_from_this()] {
            // Idle again however the respawn ends, so the clean-up never waits for it in vain.
            struct Idle {
              PLBGroup& group;
              ~Idle() { group.spawnIdle_ = true; }
            } idle{*self};
            self->respawnLinks();
          }))
        spawnIdle_ = true;
    }
    reorder_->deliverStep();
  }
  LOG("-- STOP GROUP");
  cleanUp();
}

void PLBGroup::cleanUp() {
  while (!spawnIdle_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<std::unique_ptr<PLBLink>> links;
  {
    std::lock_guard<std::mutex> lock(linksMutex_);
    closed_ = true;
    links.swap(links_);
  }
  // All at once: each takes up to its read's wait to notice.
  for (auto& link : links) link->requestStop();
  for (auto& link : links) link->stop();
  links.clear();
  size_t left = reorder_ ? reorder_->clear() : 0;
  LOG("-- CLEAR QUEUE: " + std::to_string(left));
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
