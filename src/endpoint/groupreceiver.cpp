#include "endpoint/groupreceiver.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/utils.h"

namespace ep {

namespace {

using Clock = std::chrono::steady_clock;

// A link whose packets keep missing its group's window is not one of the group's senders.
constexpr int kImplausibleInARow = 64;
// How often blocked calls look at the stop flags.
constexpr int kPollMs = 100;
// The shortest time between two passes of a group's thread.
constexpr auto kPassSpacing = std::chrono::milliseconds(10);

}  // namespace

struct GroupReceiver::Serving {
  explicit Serving(int latencyMs) : grace(latencyMs + 2000) {}
  std::vector<uint8_t> buffer = std::vector<uint8_t>(static_cast<size_t>(plb::kPacketSize) * kReadPackets);
  std::vector<std::shared_ptr<Link>> links;  // this thread's copy of the group's list
  uint64_t linksSeen = 0;
  Clock::time_point linklessSince = Clock::now();
  Clock::time_point nextCheck = Clock::now();
  Clock::time_point lastPass = Clock::now();
  Clock::time_point passAt;  // when this pass's reads ended
  // A group ends once it has had no link for longer than the wait and holds nothing more.
  const std::chrono::milliseconds grace;
  int32_t dueMs = -1;
};

GroupReceiver::GroupReceiver(int latencyMs, OutputTable& outputs, ThreadSet& threads, const std::atomic<bool>& stopping)
    : latencyMs_(latencyMs), outputs_(outputs), threads_(threads), stopping_(stopping) {}

std::string GroupReceiver::label(const Group& group) { return group.name + " (group " + printableText(group.id) + ")"; }

void GroupReceiver::addLink(const std::string& groupId, const std::string& streamId, const std::string& agent,
                            SRTSOCKET sock, std::string peer) {
  auto group = groupFor(groupId, streamId, agent);
  auto link = std::make_shared<Link>();
  link->sock = sock;
  link->peer = std::move(peer);
  bool added = false;
  {
    dv::MutexLock lock(group->linksMutex);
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

size_t GroupReceiver::groupCount() const {
  dv::MutexLock lock(groupsMutex_);
  return groups_.size();
}

int GroupReceiver::linksOf(const std::string& groupId) const {
  dv::MutexLock lock(groupsMutex_);
  auto it = groups_.find(groupId);
  if (it == groups_.end() || it->second->stop) return -1;
  return std::max(0, it->second->links.load());
}

GroupReceiver::Totals GroupReceiver::totals() const {
  Totals t;
  t.groupsEnded = groupsEnded_;
  t.delivered = totalDelivered_;
  t.dropped = totalDropped_;
  t.outputDropped = totalOutputDropped_;
  t.linksClosed = linksClosed_;
  return t;
}

std::shared_ptr<GroupReceiver::Group> GroupReceiver::groupFor(const std::string& groupId, const std::string& streamId,
                                                              const std::string& agent) {
  {
    dv::MutexLock lock(groupsMutex_);
    auto it = groups_.find(groupId);
    // A group that is ending takes no more links: the link starts the group afresh.
    if (it != groups_.end() && !it->second->stop) return it->second;
  }
  // Opened before the groups lock is taken: opening an output may take a while.
  std::vector<std::shared_ptr<OutputFeed>> outputs = outputs_.forStream(streamId);
  dv::MutexLock lock(groupsMutex_);
  auto& group = groups_[groupId];
  // Only the accepting thread makes groups; should one have come meanwhile, it is the one.
  if (group && !group->stop) return group;
  group = makeGroup(groupId, streamId, agent, std::move(outputs));
  startGroup(group);
  return group;
}

std::shared_ptr<GroupReceiver::Group> GroupReceiver::makeGroup(const std::string& groupId, const std::string& streamId,
                                                               const std::string& agent,
                                                               std::vector<std::shared_ptr<OutputFeed>> outputs) {
  auto group = std::make_shared<Group>();
  group->id = groupId;
  group->streamId = streamId;
  group->agent = agent;
  group->name = (streamId.empty() ? std::string("(no stream id)") : printableText(streamId)) + " from " + agent;
  group->outputs = std::move(outputs);
  Group* g = group.get();
  ReorderBuffer::Settings settings;
  settings.waitMs = latencyMs_;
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
  return group;
}

void GroupReceiver::startGroup(const std::shared_ptr<Group>& group) {
  auto self = group;
  if (threads_.start("ep-group", [this, self] { serveGroup(self); })) return;
  group->stop = true;
  dv::MutexLock linksLock(group->linksMutex);
  group->closed = true;
  srt_epoll_release(group->epoll);
}

void GroupReceiver::serveGroup(const std::shared_ptr<Group>& group) {
  Serving s(latencyMs_);
  while (!group->stop && !stopping_) {
    takeNewLinks(s, *group);
    for (auto& link : readReady(s, *group)) endLink(*group, link);
    if (!deliver(s, *group)) break;
  }
  endGroup(group);
}

void GroupReceiver::takeNewLinks(Serving& s, const Group& group) {
  dv::MutexLock lock(group.linksMutex);
  if (group.linksAdded == s.linksSeen) return;
  s.links = group.linkList;
  s.linksSeen = group.linksAdded;
}

std::vector<std::shared_ptr<GroupReceiver::Link>> GroupReceiver::readReady(Serving& s, Group& group) {
  // libsrt hands a link's data on when it acknowledges it, every 10 ms: a pass more often than
  // that finds little new and costs a wake per link.
  const auto since = Clock::now() - s.lastPass;
  if (since < kPassSpacing) std::this_thread::sleep_for(kPassSpacing - since);
  s.lastPass = Clock::now();
  SRTSOCKET ready[32];
  int count = 32;
  const int timeoutMs = s.dueMs < 0 ? kPollMs : std::min(s.dueMs, kPollMs);
  if (srt_epoll_wait(group.epoll, ready, &count, nullptr, nullptr, timeoutMs, nullptr, nullptr, nullptr, nullptr) < 1)
    count = 0;
  std::vector<std::shared_ptr<Link>> done;
  for (int i = 0; i < count; ++i) {
    for (auto& link : s.links) {
      if (link->sock != ready[i]) continue;
      // Closed by the peer: what it still holds is read before the link ends.
      bool connected = srt_getsockstate(link->sock) == SRTS_CONNECTED;
      if (!readLink(group, *link, s.buffer, !connected) || !connected) done.push_back(link);
    }
  }
  s.passAt = Clock::now();
  if (s.passAt >= s.nextCheck) {
    // libsrt takes a broken socket out of the epoll, so links are also looked at in turn.
    s.nextCheck = s.passAt + std::chrono::milliseconds(kPollMs);
    for (auto& link : s.links)
      if (srt_getsockstate(link->sock) != SRTS_CONNECTED && std::find(done.begin(), done.end(), link) == done.end()) {
        readLink(group, *link, s.buffer, true);
        done.push_back(link);
      }
  }
  return done;
}

bool GroupReceiver::deliver(Serving& s, Group& group) {
  ReorderBuffer::Due due;
  while ((due = group.reorder->deliverDue()).skipped.count > 0) LOG_WARN(skipLine(due.skipped));
  s.dueMs = due.waitMs;
  // Nothing waits in an output's buffer while delivery pauses.
  for (const auto& out : group.outputs) out->flush();
  const int64_t nowMs = steadyNowMs();
  if (group.deliveredInPass) group.lastDeliveryMs = nowMs;
  group.deliveredInPass = false;
  group.rate.note(nowMs, group.deliveredBytes);
  group.gapSinceMs = s.dueMs < 0 ? -1 : nowMs - std::max(0, group.reorder->waitMs() - s.dueMs);
  if (group.links > 0) {
    s.linklessSince = s.passAt;
  } else if (s.passAt - s.linklessSince > s.grace) {
    if (group.reorder->stored() == 0) return false;
    if (s.passAt - s.linklessSince > 2 * s.grace) return false;  // whatever is left cannot be delivered any more
  }
  return true;
}

void GroupReceiver::endGroup(const std::shared_ptr<Group>& group) {
  group->stop = true;
  for (const auto& out : group->outputs) out->flush();
  {
    dv::MutexLock lock(groupsMutex_);
    auto it = groups_.find(group->id);
    if (it != groups_.end() && it->second == group) groups_.erase(it);
  }
  std::vector<std::shared_ptr<Link>> links;
  {
    dv::MutexLock lock(group->linksMutex);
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

bool GroupReceiver::readLink(Group& group, Link& link, std::vector<uint8_t>& buffer, bool drain) {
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

void GroupReceiver::endLink(Group& group, const std::shared_ptr<Link>& link, const char* why) {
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
    ++linksClosed_;
  } else {
    last.reason = why ? why : "the agent or the network ended it";
    LOG_WARN("-- LINK DOWN " + link->peer + " for " + label(group) + " bytes " + std::to_string(link->bytes.load()));
  }
  {
    // Out of the list before its socket closes: the status reads sockets under this lock.
    dv::MutexLock lock(group.linksMutex);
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

std::vector<GroupStatus> GroupReceiver::status() const {
  std::vector<std::shared_ptr<Group>> groups;
  {
    dv::MutexLock lock(groupsMutex_);
    for (const auto& [id, g] : groups_) groups.push_back(g);
  }
  std::vector<GroupStatus> shown;
  for (const auto& g : groups) shown.push_back(groupStatus(*g));
  return shown;
}

GroupStatus GroupReceiver::groupStatus(const Group& g) const {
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
  dv::MutexLock lock(g.linksMutex);
  appendLinks(g, nowMs, s.links);
  return s;
}

void GroupReceiver::appendLinks(const Group& g, int64_t nowMs, std::vector<LinkStatus>& links) const {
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
    links.push_back(l);
  }
  for (const Departed& gone : g.departed) {
    if (nowMs - gone.leftMs > kDepartedKeepMs) continue;
    links.push_back(gone.link);
    links.back().downForMs = nowMs - gone.leftMs;
  }
}

}  // namespace ep
