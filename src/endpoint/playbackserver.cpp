#include "endpoint/playbackserver.h"

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "stream/reorderbuffer.h"

namespace ep {

namespace {

// libsrt loses what a listener sends within a few ms of accepting a caller, and a file-mode link
// that lost its first packets crawls for seconds: a new link is not used before this.
constexpr int64_t kPlaybackSettleMs = 100;

}  // namespace

PlaybackServer::PlaybackServer(Settings settings, ThreadSet& threads, const std::atomic<bool>& stopping)
    : settings_(std::move(settings)), threads_(threads), stopping_(stopping) {}

size_t PlaybackServer::groupCount() const {
  dv::MutexLock lock(groupsMutex_);
  return groups_.size();
}

int PlaybackServer::linksOf(const std::string& groupId) const {
  dv::MutexLock lock(groupsMutex_);
  auto it = groups_.find(groupId);
  if (it == groups_.end() || it->second->stop) return -1;
  dv::MutexLock linksLock(it->second->linksMutex);
  return static_cast<int>(it->second->links.size());
}

void PlaybackServer::addLink(const std::string& groupId, const std::string& streamId, SRTSOCKET sock,
                             std::string peer) {
  // Sends never block: a link whose buffer is full (a dead uplink) must not hold up the others.
  bool blocking = false;
  srt_setsockopt(sock, 0, SRTO_SNDSYN, &blocking, sizeof blocking);
  // The round trip libsrt starts the link at: assumed, or the one it last measured to this agent.
  SRT_TRACEBSTATS stats{};
  const double startRttMs = srt_bstats(sock, &stats, 0) == 0 ? stats.msRTT : 100;
  const int64_t nowMs = steadyNowMs();
  std::shared_ptr<PlaybackGroup> group;
  bool fresh = false;
  {
    dv::MutexLock lock(groupsMutex_);
    auto& slot = groups_[groupId];
    if (!slot || slot->stop) {
      slot = std::make_shared<PlaybackGroup>();
      slot->id = groupId;
      fresh = true;
    }
    group = slot;
    dv::MutexLock linksLock(group->linksMutex);
    PlaybackLink link;
    link.sock = sock;
    link.peer = std::move(peer);
    link.usableFromMs = nowMs + kPlaybackSettleMs;
    // A listener does not see the connect's round trip: libsrt's own estimate has to do. Each
    // connection is judged once; the agent's next connection starts at the measured round trip.
    // libsrt keeps that per far host, so links behind one address with very different round
    // trips could start blind again, but only as often as one of them closes.
    link.blindStart.connected(nowMs, startRttMs, 0);
    link.health.connected(nowMs);
    link.storm.connected(nowMs);
    link.connectedMs = nowMs;
    group->links.push_back(std::move(link));
  }
  if (fresh) LOG("-- PLAYBACK GROUP START " + groupId + " stream " + streamId);
  LOG("-- PLAYBACK LINK UP group " + groupId);
  if (fresh && !threads_.start("ep-playback", [this, group] { servePlayback(group); })) group->stop = true;
}

void PlaybackServer::servePlayback(const std::shared_ptr<PlaybackGroup>& group) {
  std::string error;
  std::unique_ptr<StreamSource> source = openSource(settings_.source, settings_.fileKbps, error);
  if (!source) LOG_ERROR("-- ERROR: " + (settings_.source.empty() ? "no --playback-source given" : error));
  // The agent opens its links one after another: let them all arrive before the stream starts, so
  // that the first packets are not spread over links that are not there yet.
  for (int i = 0; i < 5 && !group->stop && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ReturnSender sender(*group, settings_.sending, stopping_);
  if (source) sender.run(*source);
  group->stop = true;
  {
    dv::MutexLock lock(groupsMutex_);
    auto it = groups_.find(group->id);
    if (it != groups_.end() && it->second == group) groups_.erase(it);
  }
  {
    dv::MutexLock lock(group->linksMutex);
    for (const PlaybackLink& l : group->links) srt_close(l.sock);
    group->links.clear();
  }
  LOG("-- PLAYBACK GROUP END " + group->id + " sent " + std::to_string(sender.sent()) + " packets, " +
      std::to_string(sender.copies()) + " copies, " + std::to_string(sender.rescued()) +
      " sent again for stalled links");
}

}  // namespace ep
