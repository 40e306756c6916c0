/*
 * Accepts bonded SRT links on one listener and refuses those whose stream id does not parse or
 * that exceed the group or link caps. The rest go to the group receiver, or to the playback server
 * for playback ids. run() opens outputs, listener and HTTP in turn, then publishes the listener
 * under its mutex so stop() can close it from any thread and end the blocking accept. shutDown()
 * joins every thread before the outputs stop.
 */
#include "endpoint/endpoint.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/utils.h"
#include "platform/net.h"
#include "stream/linksocket.h"
#include "stream/plbpacket.h"
#include "stream/reorderbuffer.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

namespace {

// How long the accept loop pauses after a refusal for want of resources.
constexpr int kPollMs = 100;

std::string peerName(const sockaddr_storage& peer) {
  std::string host = "?";
  int port = 0;
  net::hostAndPort(reinterpret_cast<const sockaddr*>(&peer), host, port);
  return host + ":" + std::to_string(port);
}

ep::PlaybackServer::Settings playbackSettings(const EndpointOptions& o) {
  ep::PlaybackServer::Settings s;
  s.source = o.playbackSource;
  s.fileKbps = o.playbackBitrateKbps;
  s.sending.latencyMs = o.latencyMs;
  s.sending.duplicateKbps = o.returnDuplicateKbps;
  return s;
}

}  // namespace

// Housekeeping gets callbacks into this object, so each status it obtains is computed at the
// moment it calls them.
Endpoint::Endpoint(EndpointOptions options)
    : options_(std::move(options)),
      startedMs_(steadyNowMs()),
      outputs_(options_.outputs),
      receiver_(options_.latencyMs, outputs_, threads_, stopping_),
      playback_(playbackSettings(options_), threads_, stopping_),
      housekeeping_([this] { return status(); }, [this] { return receiver_.totals().groupsEnded; }, outputs_, threads_,
                    stopping_) {}

// When run() has already shut down, stop() and joinAll() find nothing left: the listener is
// already invalid and the thread map empty.
Endpoint::~Endpoint() {
  stop();
  threads_.joinAll();
  housekeeping_.stopHttp();
}

void Endpoint::stop() {
  stopping_ = true;
  closeListener();
}

bool Endpoint::run() {
  // Outputs are opened before the listener, so no link is accepted with nowhere to write.
  if (!outputs_.openShared()) return false;
  SRTSOCKET sock = openListener();
  if (sock == SRT_INVALID_SOCK) return false;
  if (options_.httpPort >= 0 && !housekeeping_.startHttp(options_.httpAddress, options_.httpPort)) {
    // listener_ is not yet set, so closeListener() would not see this socket; it must be closed
    // here.
    srt_close(sock);
    return false;
  }
  LOG("ENDPOINT LISTEN " + std::to_string(options_.port) + " output " + joinTexts(options_.outputs, ", ") +
      " latency " + std::to_string(options_.latencyMs) + " ms" + (options_.passphrase.empty() ? "" : " encrypted"));
  {
    dv::MutexLock lock(listenerMutex_);
    listener_ = sock;
  }
  if (stopping_) closeListener();  // a stop that came first found nothing to close
  housekeeping_.startStats();
  bool listened = acceptLoop(sock);
  shutDown();
  return listened;
}

SRTSOCKET Endpoint::openListener() {
  SRTSOCKET sock = srt_create_socket();
  linksocket::setWireOptions(sock);
  if (!options_.passphrase.empty()) {
    // With a passphrase libsrt refuses every link that does not know it, at the handshake.
    if (srt_setsockopt(sock, 0, SRTO_PASSPHRASE, options_.passphrase.data(),
                       static_cast<int>(options_.passphrase.size())) == SRT_ERROR ||
        srt_setsockopt(sock, 0, SRTO_PBKEYLEN, &options_.pbkeylen, sizeof options_.pbkeylen) == SRT_ERROR) {
      LOG(std::string("-- ERROR: passphrase refused: ") + srt_getlasterror_str());
      srt_close(sock);
      return SRT_INVALID_SOCK;
    }
  }
  // The hook is installed only with a passphrase, because its job is to hand that passphrase to
  // each new socket.
  if (!options_.passphrase.empty()) srt_listen_callback(sock, &Endpoint::screenLink, this);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Binds every IPv4 interface on the configured port, with a backlog of 64 pending connections.
  if (srt_bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SRT_ERROR ||
      srt_listen(sock, 64) == SRT_ERROR) {
    LOG(std::string("-- ERROR: cannot listen on port ") + std::to_string(options_.port) + ": " +
        srt_getlasterror_str());
    srt_close(sock);
    return SRT_INVALID_SOCK;
  }
  return sock;
}

void Endpoint::shutDown() {
  // Every loop polls stopping_, so joining takes at most a poll period or two.
  stopping_ = true;
  closeListener();
  housekeeping_.stopHttp();
  // Threads are joined before the outputs stop, so no thread still writes to an output being
  // stopped.
  threads_.joinAll();
  outputs_.stopAll();
  const ep::GroupReceiver::Totals t = receiver_.totals();
  LOG("-- ENDPOINT STOP links " + std::to_string(linksAccepted_.load()) + ", refused " +
      std::to_string(linksRefused()) + ", groups " + std::to_string(t.groupsEnded) + ", delivered " +
      std::to_string(t.delivered) + " packets, dropped " + std::to_string(t.dropped) + ", output dropped " +
      std::to_string(t.outputDropped));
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
    // A failed accept after stop() closed the listener is the normal way out. Only a listener that
    // left the listening state by itself makes this return false.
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
  dv::MutexLock lock(listenerMutex_);
  // Because of this early return, stop(), shutDown() and the destructor can each call this without
  // closing a socket twice.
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
  // A failed read leaves len 0, giving an empty id. The length is also clamped to the buffer's 512
  // bytes.
  if (srt_getsockflag(sock, SRTO_STREAMID, buf, &len) < 0 || len < 0) len = 0;
  std::string linkId(buf, static_cast<size_t>(std::min(len, static_cast<int>(sizeof buf))));
  std::string streamId, groupId;
  if (!streamid::parseLinkStreamId(linkId, streamId, groupId)) {
    LOG_WARN("-- REFUSED link with stream id \"" + linkId + "\": expected <stream id>#<group id>#" +
             streamid::kLinkSuffix);
    ++linksRefused_;
    srt_close(sock);
    return;
  }
  const bool playback = streamid::isPlaybackStreamId(streamId);
  // Playback and sending links are counted in different tables, so the id must be parsed first.
  // linksAccepted_ grows only after both checks pass.
  std::string refusal = capRefusal(groupId, playback);
  if (!refusal.empty()) {
    LOG_WARN("-- LINK REFUSED " + peerName(peer) + " group " + printableText(groupId) + ": " + refusal);
    ++linksRefused_;
    srt_close(sock);
    return;
  }
  ++linksAccepted_;
  if (playback) {
    playback_.addLink(groupId, streamId, sock, peerName(peer));
    return;
  }
  std::string agent = "?";
  int agentPort = 0;
  net::hostAndPort(reinterpret_cast<const sockaddr*>(&peer), agent, agentPort);
  receiver_.addLink(groupId, streamId, agent, sock, peerName(peer));
}

int Endpoint::screenLink(void* opaque, SRTSOCKET ns, int, const sockaddr* peer, const char*) {
  // opaque is the this pointer given to srt_listen_callback. libsrt treats 0 as accept and -1 as
  // reject, so failing to set the passphrase refuses the link at the handshake.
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
  const size_t groups = receiver_.groupCount() + playback_.groupCount();
  const int known = playback ? playback_.linksOf(groupId) : receiver_.linksOf(groupId);
  const size_t links = known < 0 ? 0 : static_cast<size_t>(known);
  // A negative count is taken as a new group, to which only the group cap applies. Example: with
  // --max-links 16, a seventeenth link is refused with "the group has 16 links, --max-links is
  // 16".
  if (known >= 0 && links >= static_cast<size_t>(options_.maxLinks))
    return "the group has " + std::to_string(links) + " links, --max-links is " + std::to_string(options_.maxLinks);
  // Only this thread adds groups, so the count cannot grow between this look and the group's start.
  if (known < 0 && groups >= static_cast<size_t>(options_.maxGroups))
    return std::to_string(groups) + " groups at once, --max-groups is " + std::to_string(options_.maxGroups);
  return "";
}

// Refusals at the door plus the links the receiver closed itself.
uint64_t Endpoint::linksRefused() const { return linksRefused_ + receiver_.totals().linksClosed; }

ep::EndpointStatus Endpoint::status() const {
  ep::EndpointStatus s;
  s.version = options_.version;
  s.port = options_.port;
  // Uptime comes from the steady clock, truncated to whole seconds. Only receiving groups are
  // listed, not playback ones.
  s.uptimeS = (steadyNowMs() - startedMs_) / 1000;
  s.linksAccepted = linksAccepted_;
  s.linksRefused = linksRefused();
  s.groupsEnded = receiver_.totals().groupsEnded;
  s.groups = receiver_.status();
  return s;
}
