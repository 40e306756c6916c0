#include "endpoint/returnsender.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "stream/reorderbuffer.h"

namespace ep {

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

ReturnSender::ReturnSender(PlaybackGroup& group, Settings settings, const std::atomic<bool>& stopping)
    : group_(group),
      settings_(settings),
      stopping_(stopping),
      grace_(settings.latencyMs + 2000),
      linklessSince_(Clock::now()),
      rateFromMs_(steadyNowMs()),
      copyCredit_(kCopyCreditMax),
      rescueCredit_(kRescueCreditMax),
      kept_(kKeptPackets),
      keptNumber_(kKeptPackets, 0) {}

void ReturnSender::run(StreamSource& source) {
  while (!stopped()) {
    if (!havePacket_ && !readPacket(source)) break;
    // The link the packet is expected to reach the agent over first takes it, and a copy goes over
    // the next soonest when that link is not to be relied on yet, or always for a small stream.
    const Plan p = plan();
    sendRescue(p);
    if (p.choice.first < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!sendPlanned(p)) continue;
    copyCredit_ = std::min(kCopyCreditMax, copyCredit_ + kCopyShare);
    rescueCredit_ = std::min(kRescueCreditMax, rescueCredit_ + kRescueShare);
    havePacket_ = false;
    ++number_;
    ++sent_;
  }
}

void ReturnSender::pruneLinks() {
  dv::MutexLock lock(group_.linksMutex);
  for (auto it = group_.links.begin(); it != group_.links.end();) {
    SRT_SOCKSTATUS st = srt_getsockstate(it->sock);
    if (st == SRTS_CONNECTED) {
      ++it;
      continue;
    }
    srt_close(it->sock);
    it = group_.links.erase(it);
  }
  if (!group_.links.empty()) linklessSince_ = Clock::now();
}

bool ReturnSender::stopped() {
  pruneLinks();
  return group_.stop || stopping_ || Clock::now() - linklessSince_ > grace_;
}

bool ReturnSender::readPacket(StreamSource& source) {
  if (!source.read(packet_ + plb::kHeaderSize, plb::kPayloadSize, [this] { return stopped(); })) {
    if (!stopped()) LOG("-- playback source ended");
    return false;
  }
  plb::writeHeader(packet_, number_, 0);
  havePacket_ = true;
  std::memcpy(kept_[number_ % kKeptPackets].data(), packet_, plb::kPacketSize);
  keptNumber_[number_ % kKeptPackets] = number_;
  const int64_t nowMs = steadyNowMs();
  if (nowMs - rateFromMs_ >= 1000) {
    streamKbps_ =
        static_cast<double>(sent_ - rateFromSent_) * plb::kPayloadSize * 8 / static_cast<double>(nowMs - rateFromMs_);
    rateFromMs_ = nowMs;
    rateFromSent_ = sent_;
  }
  return true;
}

ReturnSender::Plan ReturnSender::plan() {
  Plan p;
  dv::MutexLock lock(group_.linksMutex);
  const int64_t nowMs = steadyNowMs();
  for (auto it = group_.links.begin(); it != group_.links.end();) {
    if (viewLink(*it, nowMs, p))
      ++it;
    else
      it = group_.links.erase(it);
  }
  ReturnChoiceRule rule;
  rule.alwaysTwo = streamKbps_ < settings_.duplicateKbps;
  rule.copyAllowed = copyCredit_ >= 1;
  p.choice = chooseReturnLinks(p.views, rule);
  if (!p.rescue.empty()) chooseRescue(p);
  return p;
}

bool ReturnSender::viewLink(PlaybackLink& link, int64_t nowMs, Plan& p) {
  SRT_TRACEBSTATS st{};
  if (nowMs < link.usableFromMs || srt_bistats(link.sock, &st, 0, 1) != 0) return true;
  if (restartBlind(link, st, nowMs)) return false;
  LinkHealth::Reading r;
  r.nowMs = nowMs;
  r.unackedBytes = std::max<int64_t>(0, st.byteSndBuf - kSrtPacketOverhead * st.pktSndBuf);
  // libsrt reports an assumed RTT until the first acknowledgement has been answered.
  r.rttMs = st.pktRecvACKTotal > 0 ? st.msRTT : 0;
  const LinkHealth::State state = link.health.update(r);
  // Each new packet would add to the losses it resends into the same queue; what it holds is late
  // and goes out again over the others.
  const bool storming = link.storm.update({nowMs, static_cast<int64_t>(st.byteRetransTotal), link.health.ackedBytes()});
  if (storming != link.storming) {
    link.storming = storming;
    LOG(storming ? "-- PLAYBACK LINK STORM group " + group_.id + " " + link.peer + ": resent " +
                       std::to_string(link.storm.resentBytes() / 1024) + " kB, delivered " +
                       std::to_string(link.storm.ackedBytes() / 1024) + " kB in the last second: given nothing new"
                 : "-- PLAYBACK LINK SETTLED group " + group_.id + " " + link.peer);
  }
  const int64_t held = std::max<int64_t>(0, link.health.heldBytes());
  const size_t heldPackets = static_cast<size_t>((held + plb::kPacketSize - 1) / plb::kPacketSize);
  while (link.outstanding.size() > heldPackets) link.outstanding.pop_front();
  const int64_t stallMs = std::max<int64_t>(kStallMs, static_cast<int64_t>(2 * link.health.srttMs()));
  const bool stalled = held > 0 && nowMs - link.health.lastProgressMs() > stallMs;
  if (p.rescue.empty()) {
    collectLate(link, nowMs, stallMs, p);
    if (!p.rescue.empty()) {
      p.lateSock = link.sock;
      p.lateAt = p.views.size();
    }
  }
  ReturnLinkView v;
  v.usable = st.byteAvailSndBuf >= plb::kPacketSize && !storming;
  v.reliable = state == LinkHealth::State::Up && st.pktRecvACKTotal > 0 && !stalled &&
               link.health.longestPauseMs() <= kPausedMs && nowMs - link.connectedMs >= kPlaybackNewLinkMs;
  // What the network queues beyond libsrt's buffer shows in the smoothed round trip; the
  // expected arrival works from the lowest one.
  const double queueingMs = std::max(0.0, link.health.srttMs() - link.health.baseRttMs()) / 2;
  // A packet given now arrives no sooner than the oldest one the link still holds has waited.
  const double oldestMs = link.outstanding.empty() ? 0.0 : static_cast<double>(nowMs - link.outstanding.front().ms);
  v.arrivalMs = std::max(link.health.expectedArrivalMs() + queueingMs, oldestMs);
  v.queuedMs = std::max(0.0, v.arrivalMs - link.health.baseRttMs() / 2);
  v.lastGiven = link.lastGiven;
  p.views.push_back(v);
  p.socks.push_back(link.sock);
  return true;
}

bool ReturnSender::restartBlind(PlaybackLink& link, const SRT_TRACEBSTATS& st, int64_t nowMs) {
  BlindStart& blind = link.blindStart;
  if (!blind.restartDue({nowMs, st.pktRecvACKTotal, st.pktRetransTotal, st.msRTT})) return false;
  // Closed at once, without waiting for what it holds: the agent connects it again, and
  // libsrt starts the new connection at the round trip it has now measured.
  LOG("-- PLAYBACK LINK RESTART group " + group_.id + " " + link.peer + ": libsrt began at " +
      std::to_string(static_cast<int>(blind.startRttMs())) + " ms round trip on a " +
      std::to_string(static_cast<int>(st.msRTT)) + " ms path");
  linger none{0, 0};
  srt_setsockopt(link.sock, 0, SRTO_LINGER, &none, sizeof none);
  srt_close(link.sock);
  return true;
}

void ReturnSender::collectLate(PlaybackLink& link, int64_t nowMs, int64_t stallMs, Plan& p) {
  // Oldest first: the scan ends at the first packet that is not late.
  for (size_t i = 0; i < link.outstanding.size(); ++i) {
    PlaybackLink::Given& g = link.outstanding[i];
    if (nowMs - g.ms <= stallMs) break;
    if (g.rescued || nowMs - g.ms > kRescueUsefulMs) continue;
    if (copyArrived(group_.links, g)) {
      g.rescued = true;  // for good: the next scans pass it without looking again
      continue;
    }
    if (static_cast<double>(p.rescue.size()) + 1 > rescueCredit_) break;
    p.rescue.push_back(g.number);
    p.rescueAt.push_back(i);
  }
}

bool ReturnSender::copyArrived(const std::vector<PlaybackLink>& links, const PlaybackLink::Given& g) {
  if (g.copyOn == SRT_INVALID_SOCK) return false;
  for (const PlaybackLink& l : links)
    if (l.sock == g.copyOn)
      return std::none_of(l.outstanding.begin(), l.outstanding.end(),
                          [&](const PlaybackLink::Given& o) { return o.number == g.number; });
  return false;  // that link is gone, and what it held with it
}

void ReturnSender::chooseRescue(Plan& p) {
  // Over the soonest link that is not the late one.
  std::vector<ReturnLinkView> others = p.views;
  others[p.lateAt].usable = false;
  ReturnChoiceRule alone;
  ReturnChoice over = chooseReturnLinks(others, alone);
  // A link not relied on yet takes them when it is expected sooner than the late one.
  if (over.first >= 0 && (others[static_cast<size_t>(over.first)].reliable ||
                          others[static_cast<size_t>(over.first)].arrivalMs < p.views[p.lateAt].arrivalMs)) {
    p.rescueOver = p.socks[static_cast<size_t>(over.first)];
    for (PlaybackLink& l : group_.links)
      if (l.sock == p.lateSock)
        for (size_t i : p.rescueAt) l.outstanding[i].rescued = true;
  } else {
    p.rescue.clear();
  }
}

void ReturnSender::sendRescue(const Plan& p) {
  if (p.rescueOver == SRT_INVALID_SOCK) return;
  for (uint32_t n : p.rescue) {
    if (keptNumber_[n % kKeptPackets] != n) continue;
    if (sendWhole(p.rescueOver, kept_[n % kKeptPackets].data(), stopping_) == -1) break;
    given(p.rescueOver, n, true);
    ++rescued_;
    rescueCredit_ -= 1;
  }
}

bool ReturnSender::sendPlanned(const Plan& p) {
  const SRTSOCKET best = p.socks[static_cast<size_t>(p.choice.first)];
  if (sendWhole(best, packet_, stopping_) == -1) {
    // The packet is kept and goes out over another link.
    LOG("-- PLAYBACK LINK DOWN group " + group_.id);
    dv::MutexLock lock(group_.linksMutex);
    group_.links.erase(std::remove_if(group_.links.begin(), group_.links.end(),
                                      [best](const PlaybackLink& l) { return l.sock == best; }),
                       group_.links.end());
    srt_close(best);
    return false;
  }
  SRTSOCKET copiedOn = SRT_INVALID_SOCK;
  if (p.choice.second >= 0) {
    const SRTSOCKET copy = p.socks[static_cast<size_t>(p.choice.second)];
    // A copy that fails costs nothing: its link is pruned once libsrt has closed it.
    if (sendWhole(copy, packet_, stopping_) != -1) {
      given(copy, number_, false, best);
      copiedOn = copy;
      ++copies_;
      if (streamKbps_ >= settings_.duplicateKbps) copyCredit_ -= 1;
    }
  }
  given(best, number_, false, copiedOn);
  return true;
}

// A packet sent again is not sent again a second time from the link that carries it, or a late
// packet would go round the links for ever, each round adding to what makes them late.
void ReturnSender::given(SRTSOCKET sock, uint32_t number, bool again, SRTSOCKET copyOn) {
  dv::MutexLock lock(group_.linksMutex);
  for (PlaybackLink& l : group_.links)
    if (l.sock == sock) {
      l.health.given(steadyNowMs(), plb::kPacketSize);
      l.lastGiven = static_cast<long long>(sent_);
      l.outstanding.push_back({number, steadyNowMs(), again, copyOn});
      if (l.outstanding.size() > kKeptPackets) l.outstanding.pop_front();
    }
}

}  // namespace ep
