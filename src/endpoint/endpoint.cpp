#include "endpoint/endpoint.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/utils.h"
#include "endpoint/returnchoice.h"
#include "endpoint/source.h"
#include "endpoint/statusserver.h"
#include "platform/net.h"
#include "platform/system.h"
#include "stream/chunkring.h"
#include "stream/plbpacket.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

namespace {

using Clock = std::chrono::steady_clock;

// A link whose packets keep missing its group's window is not one of the group's senders.
constexpr int kImplausibleInARow = 64;
// How often blocked calls look at the stop flags.
constexpr int kPollMs = 100;
// The shortest time between two passes of a group's thread.
constexpr auto kPassSpacing = std::chrono::milliseconds(10);

std::string peerName(const sockaddr_storage& peer) {
  std::string host = "?";
  int port = 0;
  net::hostAndPort(reinterpret_cast<const sockaddr*>(&peer), host, port);
  return host + ":" + std::to_string(port);
}

// Sends one packet over a non-blocking link; a packet once begun is finished on the same link.
int sendWhole(SRTSOCKET sock, const uint8_t* packet, const std::atomic<bool>& stop) {
  int sent = 0;
  while (sent < plb::kPacketSize) {
    int n = srt_send(sock, reinterpret_cast<const char*>(packet) + sent, plb::kPacketSize - sent);
    if (n > 0) {
      sent += n;
    } else if (srt_getlasterror(nullptr) == SRT_EASYNCSND && !stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return -1;
    }
  }
  return sent;
}

// libsrt's header bytes per packet in its send buffer counts.
constexpr int64_t kSrtPacketOverhead = 44;
// A playback link is relied on to carry a packet alone once it has been connected this long.
constexpr int64_t kPlaybackNewLinkMs = 2000;
// Above the duplication threshold, copies are held to about this share of the stream.
constexpr double kCopyShare = 0.12;
constexpr double kCopyCreditMax = 32;
// Packets sent again for late links, at any rate (below the duplication threshold every packet has
// a second copy already, and a late link would otherwise double the stream again): a quarter of it, with
// room for what a link holds when libsrt's file mode slows it to a trickle after a loss (it recovers
// over seconds): about 1.8 s of a 2 Mbit/s stream, or a third of an 8 Mbit/s one held for 2 s.
constexpr double kRescueShare = 0.25;
constexpr double kRescueCreditMax = 512;
// The agent waits at most this long for a missing number by default: a packet held longer is not
// worth another send.
constexpr int64_t kRescueUsefulMs = 1000;
// A link whose acknowledgements have not advanced for this long (or two round trips, if longer)
// while it holds packets is stalled: it takes no packet alone. A packet a link has held unacknowledged
// that long is late, whether the link stopped or crawls (libsrt's file mode slows a link to a
// trickle after a loss): it goes out again, once, over the soonest other link.
constexpr int64_t kStallMs = 100;
// A link whose acknowledgements paused longer than this lately (the health's pause window) may
// pause again with packets in it: it carries none alone.
constexpr int64_t kPausedMs = 150;
// Packets kept for that, by number.
constexpr size_t kKeptPackets = 4096;

// RTT on a LAN is well under a millisecond: one decimal.
std::string formatMs(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", ms);
  return buf;
}

std::string kbpsText(double kbps) { return std::to_string(static_cast<long long>(kbps + 0.5)) + " kbit/s"; }

// One line per group: its rate and delivery, then each link and each output.
std::string statsLine(const GroupStatus& g) {
  std::string line = "-- STATS " + g.name + " (group " + printableText(g.id) + ") " + kbpsText(g.kbps) +
                     ", delivered " + std::to_string(g.delivered) + " skipped " + std::to_string(g.skipped) +
                     " duplicates " + std::to_string(g.duplicates) + " stored " + std::to_string(g.stored) +
                     " waiting " + std::to_string(g.waitingMs) + " ms; links";
  int downCount = 0, shown = 0;
  for (const auto& l : g.links) {
    if (l.state == "down") {
      ++downCount;
      continue;
    }
    ++shown;
    line += " " + l.peer + " " + kbpsText(l.rateKbps) + " rtt " + formatMs(l.rttMs) + " ms lost " +
            std::to_string(l.lost) + (l.state == "up" ? "" : " " + l.state) + ",";
  }
  if (line.back() == ',') line.pop_back();
  if (shown == 0) line += " none";
  if (downCount) line += " (" + std::to_string(downCount) + " left lately)";
  line += "; outputs";
  for (const auto& o : g.outputs)
    line += " " + o.target + " " + o.state + " " + kbpsText(o.kbps) + " dropped " + std::to_string(o.dropped) + ",";
  if (g.outputs.empty()) line += " none";
  if (line.back() == ',') line.pop_back();
  return line;
}

}  // namespace

Endpoint::Endpoint(EndpointOptions options) : options_(std::move(options)), startedMs_(steadyNowMs()) {}

Endpoint::~Endpoint() {
  stop();
  threads_.joinAll();
  if (http_) http_->stop();
}

void Endpoint::stop() {
  stopping_ = true;
  closeListener();
}

bool Endpoint::run() {
  std::string error;
  // An output for all streams is opened at once, so a wrong one is reported at start; per-stream ones
  // when their first group comes.
  for (const std::string& pattern : options_.outputs) {
    if (outputPerStream(pattern)) {
      std::string probe = expandOutput(pattern, "probe");
      std::string host;
      int port = 0;
      if ((startsWith(probe, "udp://") || startsWith(probe, "srt://")) &&
          !parseHostPort(probe, probe.substr(0, 6), host, port)) {
        LOG("-- ERROR: bad output address " + pattern);
        return false;
      }
      continue;
    }
    std::shared_ptr<OutputFeed> out = openFeed(pattern, error, false);
    if (!out) {
      LOG("-- ERROR: " + error);
      return false;
    }
    outputs_[pattern].output = std::move(out);
  }
  SRTSOCKET sock = srt_create_socket();
  int fileMode = SRTT_FILE;
  srt_setsockopt(sock, 0, SRTO_TRANSTYPE, &fileMode, sizeof fileMode);
  int payload = plb::kPacketSize;
  srt_setsockopt(sock, 0, SRTO_PAYLOADSIZE, &payload, sizeof payload);
  if (!options_.passphrase.empty()) {
    // With a passphrase libsrt refuses every link that does not know it, at the handshake.
    if (srt_setsockopt(sock, 0, SRTO_PASSPHRASE, options_.passphrase.data(),
                       static_cast<int>(options_.passphrase.size())) == SRT_ERROR ||
        srt_setsockopt(sock, 0, SRTO_PBKEYLEN, &options_.pbkeylen, sizeof options_.pbkeylen) == SRT_ERROR) {
      LOG(std::string("-- ERROR: passphrase refused: ") + srt_getlasterror_str());
      srt_close(sock);
      return false;
    }
  }
  if (!options_.passphrase.empty()) srt_listen_callback(sock, &Endpoint::screenLink, this);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (srt_bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SRT_ERROR ||
      srt_listen(sock, 64) == SRT_ERROR) {
    LOG(std::string("-- ERROR: cannot listen on port ") + std::to_string(options_.port) + ": " +
        srt_getlasterror_str());
    srt_close(sock);
    return false;
  }
  if (options_.httpPort >= 0 && !startHttp()) {
    srt_close(sock);
    return false;
  }
  LOG("ENDPOINT LISTEN " + std::to_string(options_.port) + " output " + joinTexts(options_.outputs, ", ") +
      " latency " + std::to_string(options_.latencyMs) + " ms" + (options_.passphrase.empty() ? "" : " encrypted"));
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_ = sock;
  }
  if (stopping_) closeListener();  // a stop that came first found nothing to close
  threads_.start("ep-stats", [this] { statsLoop(); });
  bool listened = acceptLoop(sock);

  // Stopping: every loop polls stopping_, so joining takes at most a poll period or two.
  stopping_ = true;
  closeListener();
  if (http_) http_->stop();
  threads_.joinAll();
  std::vector<std::shared_ptr<OutputFeed>> outputs;
  {
    std::lock_guard<std::mutex> lock(outputsMutex_);
    for (auto& [target, slot] : outputs_) outputs.push_back(slot.output);
    outputs_.clear();
  }
  for (auto& out : outputs) out->stop();
  LOG("-- ENDPOINT STOP links " + std::to_string(linksAccepted_.load()) + ", refused " +
      std::to_string(linksRefused_.load()) + ", groups " + std::to_string(groupsEnded_.load()) + ", delivered " +
      std::to_string(totalDelivered_.load()) + " packets, dropped " + std::to_string(totalDropped_.load()) +
      ", output dropped " + std::to_string(totalOutputDropped_.load()));
  return listened;
}

bool Endpoint::acceptLoop(SRTSOCKET listener) {
  // A blocking accept: libsrt's epoll would wake this thread every 10 ms for nothing. stop()
  // closes the listener, which ends the wait.
  while (!stopping_) {
    sockaddr_storage peer{};
    int peerLen = sizeof peer;
    SRTSOCKET sock = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (sock != SRT_INVALID_SOCK) {
      acceptOne(sock, peer);
      continue;
    }
    if (stopping_) break;
    if (srt_getsockstate(listener) != SRTS_LISTENING) {
      LOG(std::string("-- ERROR: the listener failed: ") + srt_getlasterror_str());
      return false;
    }
    // Refused for want of resources: a pause before the next try.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

void Endpoint::closeListener() {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  if (listener_ == SRT_INVALID_SOCK) return;
  srt_close(listener_);
  listener_ = SRT_INVALID_SOCK;
}

void Endpoint::acceptOne(SRTSOCKET sock, const sockaddr_storage& peer) {
  // Reads never block: the group's thread waits for all its links in one epoll, with a time-out.
  bool blocking = false;
  srt_setsockopt(sock, 0, SRTO_RCVSYN, &blocking, sizeof blocking);
  char buf[512];
  int len = sizeof buf;
  if (srt_getsockflag(sock, SRTO_STREAMID, buf, &len) < 0 || len < 0) len = 0;
  std::string linkId(buf, static_cast<size_t>(std::min(len, static_cast<int>(sizeof buf))));
  std::string streamId, groupId;
  if (!streamid::parseLinkStreamId(linkId, streamId, groupId)) {
    LOG("-- REFUSED link with stream id \"" + linkId + "\": expected <stream id>#<group id>#" + streamid::kLinkSuffix);
    ++linksRefused_;
    srt_close(sock);
    return;
  }
  const bool playback = streamid::isPlaybackStreamId(streamId);
  std::string refusal = capRefusal(groupId, playback);
  if (!refusal.empty()) {
    LOG("-- LINK REFUSED " + peerName(peer) + " group " + printableText(groupId) + ": " + refusal);
    ++linksRefused_;
    srt_close(sock);
    return;
  }
  ++linksAccepted_;
  if (playback) {
    addPlaybackLink(groupId, streamId, sock, peerName(peer));
    return;
  }
  std::string agent = "?";
  int agentPort = 0;
  net::hostAndPort(reinterpret_cast<const sockaddr*>(&peer), agent, agentPort);
  auto group = groupFor(groupId, streamId, agent);
  auto link = std::make_shared<Link>();
  link->sock = sock;
  link->peer = peerName(peer);
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(group->linksMutex);
    if (!group->closed) {
      link->id = group->nextLinkId++;
      group->linkList.push_back(link);
      ++group->linksAdded;
      ++group->links;
      int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
      srt_epoll_add_usock(group->epoll, sock, &events);
      added = true;
    }
  }
  if (!added) {
    // The group ended between its lookup and now; the agent opens the link again.
    srt_close(sock);
    return;
  }
  LOG("-- LINK UP " + link->peer + " for " + label(*group));
}

int Endpoint::screenLink(void* opaque, SRTSOCKET ns, int, const sockaddr* peer, const char*) {
  const auto* self = static_cast<const Endpoint*>(opaque);
  std::string host = "?";
  int port = 0;
  if (peer) net::hostAndPort(peer, host, port);
  noteHandshakePeer(host + ":" + std::to_string(port), "--passphrase here, the agent's link_passphrase");
  // With a hook installed libsrt takes the passphrase from the new socket, not the listener's.
  const EndpointOptions& o = self->options_;
  return applyPassphrase(ns, o.passphrase, o.pbkeylen) ? 0 : -1;
}

std::string Endpoint::capRefusal(const std::string& groupId, bool playback) const {
  size_t links = 0;
  bool known = false;
  size_t groups = 0;
  {
    std::lock_guard<std::mutex> lock(groupsMutex_);
    groups = groups_.size() + playbackGroups_.size();
    if (playback) {
      auto it = playbackGroups_.find(groupId);
      if (it != playbackGroups_.end() && !it->second->stop) {
        known = true;
        std::lock_guard<std::mutex> linksLock(it->second->linksMutex);
        links = it->second->links.size();
      }
    } else {
      auto it = groups_.find(groupId);
      if (it != groups_.end() && !it->second->stop) {
        known = true;
        links = static_cast<size_t>(std::max(0, it->second->links.load()));
      }
    }
  }
  if (known && links >= static_cast<size_t>(options_.maxLinks))
    return "the group has " + std::to_string(links) + " links, --max-links is " + std::to_string(options_.maxLinks);
  // Only this thread adds groups, so the count cannot grow between this look and the group's start.
  if (!known && groups >= static_cast<size_t>(options_.maxGroups))
    return std::to_string(groups) + " groups at once, --max-groups is " + std::to_string(options_.maxGroups);
  return "";
}

std::shared_ptr<OutputFeed> Endpoint::openFeed(const std::string& target, std::string& error, bool append) {
  std::unique_ptr<StreamOutput> out = openOutput(target, error, append);
  if (!out) return nullptr;
  return std::make_shared<OutputFeed>(std::move(out), kFeedSlots, plb::kPayloadSize, steadyNowMs);
}

std::vector<std::shared_ptr<OutputFeed>> Endpoint::outputsFor(const std::string& streamId) {
  std::vector<std::shared_ptr<OutputFeed>> outputs;
  std::lock_guard<std::mutex> lock(outputsMutex_);
  for (const std::string& pattern : options_.outputs) {
    const bool perStream = outputPerStream(pattern);
    const std::string target = perStream ? expandOutput(pattern, streamId) : pattern;
    OutputSlot& slot = outputs_[target];
    if (!slot.output) {
      std::string error;
      slot.output = openFeed(target, error, true);
      slot.perStream = perStream;
      if (!slot.output) {
        LOG("-- ERROR: output for stream " + printableText(streamId) + ": " + error);
        outputs_.erase(target);
        continue;
      }
    }
    slot.unusedSinceMs = -1;
    // Two patterns that name one target for this id: the stream goes there once.
    if (std::find(outputs.begin(), outputs.end(), slot.output) == outputs.end()) outputs.push_back(slot.output);
  }
  return outputs;
}

void Endpoint::closeUnusedOutputs() {
  constexpr int64_t kUnusedMs = 30000;
  const int64_t now = steadyNowMs();
  std::vector<std::shared_ptr<OutputFeed>> closing;
  {
    std::lock_guard<std::mutex> lock(outputsMutex_);
    for (auto it = outputs_.begin(); it != outputs_.end();) {
      // Groups take outputs under this lock, so a count of one (this map) cannot rise meanwhile.
      if (!it->second.perStream || it->second.output.use_count() > 1) {
        it->second.unusedSinceMs = -1;
      } else if (it->second.unusedSinceMs < 0) {
        it->second.unusedSinceMs = now;
      } else if (now - it->second.unusedSinceMs > kUnusedMs) {
        closing.push_back(std::move(it->second.output));
        it = outputs_.erase(it);
        continue;
      }
      ++it;
    }
  }
  for (auto& out : closing) {
    LOG("-- OUTPUT " + out->target() + " closed, unused");
    out->stop();
  }
}

std::string Endpoint::label(const Group& group) { return group.name + " (group " + printableText(group.id) + ")"; }

std::shared_ptr<Endpoint::Group> Endpoint::groupFor(const std::string& groupId, const std::string& streamId,
                                                    const std::string& agent) {
  std::lock_guard<std::mutex> lock(groupsMutex_);
  auto& group = groups_[groupId];
  // A group that is ending takes no more links: the link starts the group afresh.
  if (group && !group->stop) return group;
  group = std::make_shared<Group>();
  group->id = groupId;
  group->streamId = streamId;
  group->agent = agent;
  group->name = (streamId.empty() ? std::string("(no stream id)") : printableText(streamId)) + " from " + agent;
  group->outputs = outputsFor(streamId);
  Group* g = group.get();
  ReorderBuffer::Settings settings;
  settings.waitMs = options_.latencyMs;
  settings.maxStored = kMaxStoredPackets;
  group->reorder = std::make_unique<ReorderBuffer>(
      settings,
      [g](const uint8_t* data, int32_t length) {
        // No output ends the group or holds up another: a receiver that is away or behind misses
        // what comes meanwhile.
        if (g->outputs.empty()) ++g->outputDropped;
        for (const auto& out : g->outputs)
          if (!out->write(data, length)) ++g->outputDropped;
        g->deliveredBytes += static_cast<uint64_t>(length);
        g->deliveredInPass = true;
        return length;
      },
      steadyNowMs);
  group->epoll = srt_epoll_create();
  // A group between links waits on an empty epoll until its grace ends.
  srt_epoll_set(group->epoll, SRT_EPOLL_ENABLE_EMPTY);
  std::vector<std::string> targets;
  for (const auto& out : g->outputs) targets.push_back(out->target());
  g->rate.note(steadyNowMs(), 0);
  LOG("-- GROUP START " + label(*g) + " output " + (targets.empty() ? "none" : joinTexts(targets, ", ")));
  auto self = group;
  if (!threads_.start("ep-group", [this, self] { serveGroup(self); })) {
    group->stop = true;
    std::lock_guard<std::mutex> linksLock(group->linksMutex);
    group->closed = true;
    srt_epoll_release(group->epoll);
  }
  return group;
}

bool Endpoint::readLink(Group& group, Link& link, std::vector<uint8_t>& buffer, bool drain) {
  // Reads while they fill the buffer: libsrt reports an empty buffer by throwing inside, which
  // costs more than a read, and its epoll is level-triggered, so a rest left behind wakes the
  // next pass.
  while (link.closing.empty()) {
    int n = srt_recv(link.sock, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()));
    if (n < 0 && srt_getlasterror(nullptr) == SRT_EASYNCRCV) return true;
    if (n <= 0) return false;
    link.bytes += static_cast<uint64_t>(n);
    link.ring.write(buffer.data(), n);
    while (const uint8_t* packet = link.ring.take()) {
      auto accepted =
          group.reorder->onPacket(plb::readNumber(packet), plb::payloadOf(packet), plb::kPayloadSize, link.id);
      if (accepted != ReorderBuffer::Accepted::Implausible) {
        link.implausibleRun = 0;
        continue;
      }
      ++link.implausible;
      if (++link.implausibleRun >= kImplausibleInARow) {
        link.closing = std::to_string(kImplausibleInARow) + " packets in a row numbered far outside the group's window";
        return false;
      }
    }
    if (!drain && n < static_cast<int>(buffer.size())) return true;
  }
  return false;
}

void Endpoint::endLink(Group& group, const std::shared_ptr<Link>& link, const char* why) {
  // As last seen, for the status: a link that left carries nothing now.
  LinkStatus last;
  last.peer = link->peer;
  last.state = "down";
  last.bytes = link->bytes;
  last.implausible = link->implausible;
  const int64_t nowMs = steadyNowMs();
  SRT_TRACEBSTATS st{};
  if (srt_bistats(link->sock, &st, 0, 1) == 0) {
    last.rttMs = st.msRTT;
    last.lost = static_cast<uint64_t>(std::max(0, st.pktRcvLossTotal));
  }
  if (!link->closing.empty()) {
    last.reason = link->closing;
    LOG("-- LINK CLOSED " + link->peer + " for " + label(group) + ": " + link->closing);
    ++linksRefused_;
  } else {
    last.reason = why ? why : "the agent or the network ended it";
    LOG("-- LINK DOWN " + link->peer + " for " + label(group) + " bytes " + std::to_string(link->bytes.load()));
  }
  {
    // Out of the list before its socket closes: the status reads sockets under this lock.
    std::lock_guard<std::mutex> lock(group.linksMutex);
    group.linkList.erase(std::remove(group.linkList.begin(), group.linkList.end(), link), group.linkList.end());
    ++group.linksAdded;
    group.departed.push_back({last, nowMs});
    while (group.departed.size() > kMaxDeparted || nowMs - group.departed.front().leftMs > kDepartedKeepMs)
      group.departed.pop_front();
  }
  srt_close(link->sock);
  group.reorder->linkGone(link->id);
  --group.links;
}

void Endpoint::serveGroup(const std::shared_ptr<Group>& group) {
  std::vector<uint8_t> buffer(static_cast<size_t>(plb::kPacketSize) * kReadPackets);
  std::vector<std::shared_ptr<Link>> links;  // this thread's copy of the group's list
  uint64_t linksSeen = 0;
  auto linklessSince = Clock::now();
  auto nextCheck = Clock::now();
  // A group ends once it has had no link for longer than the wait and holds nothing more.
  const auto grace = std::chrono::milliseconds(options_.latencyMs + 2000);
  int32_t dueMs = -1;
  auto lastPass = Clock::now();
  while (!group->stop && !stopping_) {
    {
      std::lock_guard<std::mutex> lock(group->linksMutex);
      if (group->linksAdded != linksSeen) {
        links = group->linkList;
        linksSeen = group->linksAdded;
      }
    }
    // libsrt hands a link's data on when it acknowledges it, every 10 ms: a pass more often than
    // that finds little new and costs a wake per link.
    const auto since = Clock::now() - lastPass;
    if (since < kPassSpacing) std::this_thread::sleep_for(kPassSpacing - since);
    lastPass = Clock::now();
    SRTSOCKET ready[32];
    int count = 32;
    const int timeoutMs = dueMs < 0 ? kPollMs : std::min(dueMs, kPollMs);
    if (srt_epoll_wait(group->epoll, ready, &count, nullptr, nullptr, timeoutMs, nullptr, nullptr, nullptr, nullptr) <
        1)
      count = 0;
    std::vector<std::shared_ptr<Link>> done;
    for (int i = 0; i < count; ++i) {
      for (auto& link : links) {
        if (link->sock != ready[i]) continue;
        // Closed by the peer: what it still holds is read before the link ends.
        bool connected = srt_getsockstate(link->sock) == SRTS_CONNECTED;
        if (!readLink(*group, *link, buffer, !connected) || !connected) done.push_back(link);
      }
    }
    const auto now = Clock::now();
    if (now >= nextCheck) {
      // libsrt takes a broken socket out of the epoll, so links are also looked at in turn.
      nextCheck = now + std::chrono::milliseconds(kPollMs);
      for (auto& link : links)
        if (srt_getsockstate(link->sock) != SRTS_CONNECTED && std::find(done.begin(), done.end(), link) == done.end()) {
          readLink(*group, *link, buffer, true);
          done.push_back(link);
        }
    }
    for (auto& link : done) endLink(*group, link);
    ReorderBuffer::Due due;
    while ((due = group->reorder->deliverDue()).skipped.count > 0) LOG(skipLine(due.skipped));
    dueMs = due.waitMs;
    // Nothing waits in an output's buffer while delivery pauses.
    for (const auto& out : group->outputs) out->flush();
    const int64_t nowMs = steadyNowMs();
    if (group->deliveredInPass) group->lastDeliveryMs = nowMs;
    group->deliveredInPass = false;
    group->rate.note(nowMs, group->deliveredBytes);
    group->gapSinceMs = dueMs < 0 ? -1 : nowMs - std::max(0, group->reorder->waitMs() - dueMs);
    if (group->links > 0) {
      linklessSince = now;
    } else if (now - linklessSince > grace) {
      if (group->reorder->stored() == 0) break;
      if (now - linklessSince > 2 * grace) break;  // whatever is left cannot be delivered any more
    }
  }
  group->stop = true;
  for (const auto& out : group->outputs) out->flush();
  {
    std::lock_guard<std::mutex> lock(groupsMutex_);
    auto it = groups_.find(group->id);
    if (it != groups_.end() && it->second == group) groups_.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(group->linksMutex);
    group->closed = true;
    links = group->linkList;
  }
  for (auto& link : links) endLink(*group, link, "the group ended");
  srt_epoll_release(group->epoll);
  size_t left = group->reorder->clear();
  auto k = group->reorder->counters();
  uint64_t dropped = k.skipped + left + k.overflow;
  totalDelivered_ += k.delivered;
  totalDropped_ += dropped;
  totalOutputDropped_ += group->outputDropped;
  ++groupsEnded_;
  LOG("-- GROUP END " + label(*group) + " delivered " + std::to_string(k.delivered) + " packets, last " +
      std::to_string(group->reorder->lastDelivered()) + ", dropped " + std::to_string(dropped) + " (skipped " +
      std::to_string(k.skipped) + ", left " + std::to_string(left) + ", overflow " + std::to_string(k.overflow) +
      "), duplicates " + std::to_string(k.duplicates) + ", late " + std::to_string(k.late) + ", implausible " +
      std::to_string(k.implausible) + ", output dropped " + std::to_string(group->outputDropped.load()));
}

void Endpoint::addPlaybackLink(const std::string& groupId, const std::string& streamId, SRTSOCKET sock,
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
    std::lock_guard<std::mutex> lock(groupsMutex_);
    auto& slot = playbackGroups_[groupId];
    if (!slot || slot->stop) {
      slot = std::make_shared<PlaybackGroup>();
      slot->id = groupId;
      fresh = true;
    }
    group = slot;
    std::lock_guard<std::mutex> linksLock(group->linksMutex);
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
    link.connectedMs = nowMs;
    group->links.push_back(std::move(link));
  }
  if (fresh) LOG("-- PLAYBACK GROUP START " + groupId + " stream " + streamId);
  LOG("-- PLAYBACK LINK UP group " + groupId);
  if (fresh && !threads_.start("ep-playback", [this, group] { servePlayback(group); })) group->stop = true;
}

void Endpoint::servePlayback(const std::shared_ptr<PlaybackGroup>& group) {
  std::string error;
  std::unique_ptr<StreamSource> source = openSource(options_.playbackSource, options_.playbackBitrateKbps, error);
  if (!source) LOG("-- ERROR: " + (options_.playbackSource.empty() ? "no --playback-source given" : error));
  // The agent opens its links one after another: let them all arrive before the stream starts, so
  // that the first packets are not spread over links that are not there yet.
  for (int i = 0; i < 5 && !group->stop && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint8_t packet[plb::kPacketSize];
  uint32_t number = 1;
  uint64_t sent = 0;
  uint64_t copies = 0;
  bool havePacket = false;
  // The stream's rate over the last second; unknown (and so treated as small) until then.
  double streamKbps = 0;
  int64_t rateFromMs = steadyNowMs();
  uint64_t rateFromSent = 0;
  // A larger stream's copies are budgeted: each packet earns a share of one.
  double copyCredit = kCopyCreditMax;
  double rescueCredit = kRescueCreditMax;
  // A packet sent again is not sent again a second time from the link that carries it, or a late
  // packet would go round the links for ever, each round adding to what makes them late.
  auto given = [&](SRTSOCKET sock, uint32_t packetNumber, bool again) {
    std::lock_guard<std::mutex> lock(group->linksMutex);
    for (PlaybackLink& l : group->links)
      if (l.sock == sock) {
        l.health.given(steadyNowMs(), plb::kPacketSize);
        l.lastGiven = static_cast<long long>(sent);
        l.outstanding.push_back({packetNumber, steadyNowMs(), again});
        if (l.outstanding.size() > kKeptPackets) l.outstanding.pop_front();
      }
  };
  std::vector<std::array<uint8_t, plb::kPacketSize>> kept(kKeptPackets);
  std::vector<uint32_t> keptNumber(kKeptPackets, 0);
  uint64_t rescued = 0;
  auto linklessSince = Clock::now();
  const auto grace = std::chrono::milliseconds(options_.latencyMs + 2000);
  // Links whose caller has gone are dropped here too, so a silent source does not keep the group.
  auto pruneLinks = [&] {
    std::lock_guard<std::mutex> lock(group->linksMutex);
    for (auto it = group->links.begin(); it != group->links.end();) {
      SRT_SOCKSTATUS st = srt_getsockstate(it->sock);
      if (st == SRTS_CONNECTED) {
        ++it;
        continue;
      }
      srt_close(it->sock);
      it = group->links.erase(it);
    }
    if (!group->links.empty()) linklessSince = Clock::now();
  };
  auto stopped = [&] {
    pruneLinks();
    return group->stop || stopping_ || Clock::now() - linklessSince > grace;
  };
  while (source && !stopped()) {
    if (!havePacket) {
      if (!source->read(packet + plb::kHeaderSize, plb::kPayloadSize, stopped)) {
        if (!stopped()) LOG("-- playback source ended");
        break;
      }
      plb::writeHeader(packet, number, 0);
      havePacket = true;
      std::memcpy(kept[number % kKeptPackets].data(), packet, plb::kPacketSize);
      keptNumber[number % kKeptPackets] = number;
      const int64_t nowMs = steadyNowMs();
      if (nowMs - rateFromMs >= 1000) {
        streamKbps =
            static_cast<double>(sent - rateFromSent) * plb::kPayloadSize * 8 / static_cast<double>(nowMs - rateFromMs);
        rateFromMs = nowMs;
        rateFromSent = sent;
      }
    }
    // The link the packet is expected to reach the agent over first takes it, and a copy goes over
    // the next soonest when that link is not to be relied on yet, or always for a small stream.
    std::vector<SRTSOCKET> socks;
    ReturnChoice choice;
    std::vector<uint32_t> rescue;  // numbers a link holds late, to go out again
    std::vector<size_t> rescueAt;  // and where they stand in what it holds
    SRTSOCKET rescueOver = SRT_INVALID_SOCK;
    size_t lateAt = 0;  // that link's position among the views
    {
      SRTSOCKET lateSock = SRT_INVALID_SOCK;
      std::lock_guard<std::mutex> lock(group->linksMutex);
      const int64_t nowMs = steadyNowMs();
      std::vector<ReturnLinkView> views;
      for (auto it = group->links.begin(); it != group->links.end();) {
        SRT_TRACEBSTATS st{};
        if (nowMs < it->usableFromMs || srt_bistats(it->sock, &st, 0, 1) != 0) {
          ++it;
          continue;
        }
        BlindStart& blind = it->blindStart;
        if (blind.restartDue({nowMs, st.pktRecvACKTotal, st.pktRetransTotal, st.msRTT})) {
          // Closed at once, without waiting for what it holds: the agent connects it again, and
          // libsrt starts the new connection at the round trip it has now measured.
          LOG("-- PLAYBACK LINK RESTART group " + group->id + " " + it->peer + ": libsrt began at " +
              std::to_string(static_cast<int>(blind.startRttMs())) + " ms round trip on a " +
              std::to_string(static_cast<int>(st.msRTT)) + " ms path");
          linger none{0, 0};
          srt_setsockopt(it->sock, 0, SRTO_LINGER, &none, sizeof none);
          srt_close(it->sock);
          it = group->links.erase(it);
          continue;
        }
        LinkHealth::Reading r;
        r.nowMs = nowMs;
        r.unackedBytes = std::max<int64_t>(0, st.byteSndBuf - kSrtPacketOverhead * st.pktSndBuf);
        // libsrt reports an assumed RTT until the first acknowledgement has been answered.
        r.rttMs = st.pktRecvACKTotal > 0 ? st.msRTT : 0;
        const LinkHealth::State state = it->health.update(r);
        const int64_t held = std::max<int64_t>(0, it->health.heldBytes());
        const size_t heldPackets = static_cast<size_t>((held + plb::kPacketSize - 1) / plb::kPacketSize);
        while (it->outstanding.size() > heldPackets) it->outstanding.pop_front();
        const int64_t stallMs = std::max<int64_t>(kStallMs, static_cast<int64_t>(2 * it->health.srttMs()));
        const bool stalled = held > 0 && nowMs - it->health.lastProgressMs() > stallMs;
        if (rescue.empty()) {
          // Oldest first: the scan ends at the first packet that is not late.
          for (size_t i = 0; i < it->outstanding.size(); ++i) {
            const PlaybackLink::Given& g = it->outstanding[i];
            if (nowMs - g.ms <= stallMs) break;
            if (g.rescued || nowMs - g.ms > kRescueUsefulMs) continue;
            if (static_cast<double>(rescue.size()) + 1 > rescueCredit) break;
            rescue.push_back(g.number);
            rescueAt.push_back(i);
          }
          if (!rescue.empty()) {
            lateSock = it->sock;
            lateAt = views.size();
          }
        }
        ReturnLinkView v;
        v.usable = st.byteAvailSndBuf >= plb::kPacketSize;
        v.reliable = state == LinkHealth::State::Up && st.pktRecvACKTotal > 0 && !stalled &&
                     it->health.longestPauseMs() <= kPausedMs && nowMs - it->connectedMs >= kPlaybackNewLinkMs;
        // What the network queues beyond libsrt's buffer shows in the smoothed round trip; the
        // expected arrival works from the lowest one.
        const double queueingMs = std::max(0.0, it->health.srttMs() - it->health.baseRttMs()) / 2;
        // A packet given now arrives no sooner than the oldest one the link still holds has waited.
        const double oldestMs = it->outstanding.empty() ? 0.0 : static_cast<double>(nowMs - it->outstanding.front().ms);
        v.arrivalMs = std::max(it->health.expectedArrivalMs() + queueingMs, oldestMs);
        v.queuedMs = std::max(0.0, v.arrivalMs - it->health.baseRttMs() / 2);
        v.lastGiven = it->lastGiven;
        views.push_back(v);
        socks.push_back(it->sock);
        ++it;
      }
      ReturnChoiceRule rule;
      rule.alwaysTwo = streamKbps < options_.returnDuplicateKbps;
      rule.copyAllowed = copyCredit >= 1;
      choice = chooseReturnLinks(views, rule);
      if (!rescue.empty()) {
        // Over the soonest link that is not the late one.
        std::vector<ReturnLinkView> others = views;
        others[lateAt].usable = false;
        ReturnChoiceRule alone;
        ReturnChoice over = chooseReturnLinks(others, alone);
        // A link not relied on yet takes them when it is expected sooner than the late one.
        if (over.first >= 0 && (others[static_cast<size_t>(over.first)].reliable ||
                                others[static_cast<size_t>(over.first)].arrivalMs < views[lateAt].arrivalMs)) {
          rescueOver = socks[static_cast<size_t>(over.first)];
          for (PlaybackLink& l : group->links)
            if (l.sock == lateSock)
              for (size_t i : rescueAt) l.outstanding[i].rescued = true;
        } else {
          rescue.clear();
        }
      }
    }
    if (rescueOver != SRT_INVALID_SOCK) {
      for (uint32_t n : rescue) {
        if (keptNumber[n % kKeptPackets] != n) continue;
        if (sendWhole(rescueOver, kept[n % kKeptPackets].data(), stopping_) == -1) break;
        given(rescueOver, n, true);
        ++rescued;
        rescueCredit -= 1;
      }
    }
    if (choice.first < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const SRTSOCKET best = socks[static_cast<size_t>(choice.first)];
    if (sendWhole(best, packet, stopping_) == -1) {
      // The packet is kept and goes out over another link.
      LOG("-- PLAYBACK LINK DOWN group " + group->id);
      std::lock_guard<std::mutex> lock(group->linksMutex);
      group->links.erase(std::remove_if(group->links.begin(), group->links.end(),
                                        [best](const PlaybackLink& l) { return l.sock == best; }),
                         group->links.end());
      srt_close(best);
      continue;
    }
    given(best, number, false);
    if (choice.second >= 0) {
      const SRTSOCKET copy = socks[static_cast<size_t>(choice.second)];
      // A copy that fails costs nothing: its link is pruned once libsrt has closed it.
      if (sendWhole(copy, packet, stopping_) != -1) {
        given(copy, number, false);
        ++copies;
        if (streamKbps >= options_.returnDuplicateKbps) copyCredit -= 1;
      }
    }
    copyCredit = std::min(kCopyCreditMax, copyCredit + kCopyShare);
    rescueCredit = std::min(kRescueCreditMax, rescueCredit + kRescueShare);
    havePacket = false;
    ++number;
    ++sent;
  }
  group->stop = true;
  {
    std::lock_guard<std::mutex> lock(groupsMutex_);
    auto it = playbackGroups_.find(group->id);
    if (it != playbackGroups_.end() && it->second == group) playbackGroups_.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(group->linksMutex);
    for (const PlaybackLink& l : group->links) srt_close(l.sock);
    group->links.clear();
  }
  LOG("-- PLAYBACK GROUP END " + group->id + " sent " + std::to_string(sent) + " packets, " + std::to_string(copies) +
      " copies, " + std::to_string(rescued) + " sent again for stalled links");
}

GroupStatus Endpoint::groupStatus(const Group& g) const {
  const int64_t nowMs = steadyNowMs();
  GroupStatus s;
  s.id = g.id;
  s.streamId = g.streamId;
  s.agent = g.agent;
  s.name = g.name;
  s.kbps = g.rate.kbps(nowMs);
  const int64_t lastDelivery = g.lastDeliveryMs;
  s.sinceDeliveryMs = lastDelivery < 0 ? -1 : std::max<int64_t>(0, nowMs - lastDelivery);
  s.waitMs = g.reorder->waitMs();
  const int64_t gapSince = g.gapSinceMs;
  s.waitingMs = gapSince < 0 ? 0 : std::max<int64_t>(0, nowMs - gapSince);
  auto k = g.reorder->counters();
  s.lastDelivered = g.reorder->lastDelivered();
  s.delivered = k.delivered;
  s.skipped = k.skipped;
  s.duplicates = k.duplicates;
  s.late = k.late;
  s.implausible = k.implausible;
  s.overflow = k.overflow;
  s.stored = g.reorder->stored();
  s.bufferedBytes = s.stored * plb::kPayloadSize;
  s.bufferedBytesMax = static_cast<uint64_t>(kMaxStoredPackets) * plb::kPayloadSize;
  for (const auto& out : g.outputs) {
    OutputStatus o;
    o.target = out->target();
    o.state = out->state();
    o.kbps = out->kbps();
    o.dropped = out->dropped();
    s.outputs.push_back(o);
  }
  s.outputDropped = g.outputDropped;
  std::lock_guard<std::mutex> lock(g.linksMutex);
  for (const auto& link : g.linkList) {
    LinkStatus l;
    l.peer = link->peer;
    l.implausible = link->implausible;
    l.bytes = link->bytes;
    // Held under the links lock: the link's thread closes its socket only after leaving the list.
    l.state = srt_getsockstate(link->sock) == SRTS_CONNECTED ? "up" : "closing";
    SRT_TRACEBSTATS st{};
    if (srt_bistats(link->sock, &st, 0, 1) == 0) {
      l.rateKbps = st.mbpsRecvRate * 1000;
      l.rttMs = st.msRTT;
      l.lost = static_cast<uint64_t>(std::max(0, st.pktRcvLossTotal));
    }
    s.links.push_back(l);
  }
  for (const Departed& gone : g.departed) {
    if (nowMs - gone.leftMs > kDepartedKeepMs) continue;
    s.links.push_back(gone.link);
    s.links.back().downForMs = nowMs - gone.leftMs;
  }
  return s;
}

EndpointStatus Endpoint::status() const {
  EndpointStatus s;
  s.version = options_.version;
  s.port = options_.port;
  s.uptimeS = (steadyNowMs() - startedMs_) / 1000;
  s.linksAccepted = linksAccepted_;
  s.linksRefused = linksRefused_;
  s.groupsEnded = groupsEnded_;
  std::vector<std::shared_ptr<Group>> groups;
  {
    std::lock_guard<std::mutex> lock(groupsMutex_);
    for (const auto& [id, g] : groups_) groups.push_back(g);
  }
  for (const auto& g : groups) s.groups.push_back(groupStatus(*g));
  return s;
}

bool Endpoint::startHttp() {
  http_ = std::make_unique<StatusServer>([this] { return status(); }, options_.httpAddress);
  int port = http_->bind(options_.httpPort);
  if (port < 0) {
    LOG("-- ERROR: cannot serve HTTP on " + options_.httpAddress + ":" + std::to_string(options_.httpPort));
    return false;
  }
  LOG("HTTP LISTEN " + options_.httpAddress + ":" + std::to_string(port));
  threads_.start("ep-http", [this] { http_->serve(); });
  return true;
}

void Endpoint::statsLoop() {
  auto next = Clock::now() + std::chrono::seconds(5);
  uint64_t trimmedAt = 0;
  while (!stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    threads_.reap();
    if (Clock::now() < next) continue;
    next += std::chrono::seconds(5);
    closeUnusedOutputs();
    // What ended groups and their links freed goes back to the system, not only to the heap.
    if (groupsEnded_ != trimmedAt) {
      trimmedAt = groupsEnded_;
      trimHeap();
    }
    for (const auto& g : status().groups) LOG(statsLine(g));
  }
}
