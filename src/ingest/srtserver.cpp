#include "ingest/srtserver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "bonding/srtgroup.h"
#include "core/guardedthread.h"
#include "core/log.h"
#include "core/utils.h"
#include "playback/plbgroup.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

std::atomic<int> SRTServer::accepted_{0};

namespace {
std::string peerText(const void* peer, bool withPort = true) {
  std::string address = "?";
  int port = 0;
  const auto* addr = static_cast<const sockaddr*>(peer);
  if (addr && addr->sa_family == AF_INET) net::hostAndPort(addr, address, port);
  return withPort ? address + ":" + std::to_string(port) : address;
}
}  // namespace

SRTServer::~SRTServer() { stopAndWait(); }

void SRTServer::stopAndWait() {
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) thread_.join();
}

void SRTServer::start(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool stopping;
  {
    std::lock_guard<std::mutex> socketLock(socketMutex_);
    stopping = stopRequested_;
  }
  // A run still setting up counts as started: waiting for it could hang the caller.
  // A stopped run ends by itself at once, so that one is waited for.
  if (running_ || (!loopEnded_ && !stopping)) {
    LOG_WARN("WARN: server already started");
    return;
  }
  if (thread_.joinable()) {
    LOG("before delete");
    thread_.join();
    LOG("after delete");
  }
  {
    std::lock_guard<std::mutex> socketLock(socketMutex_);
    stopRequested_ = false;
  }
  loopEnded_ = false;
  thread_ = std::thread([this, port] {
    runGuarded("srt-accept", [&] { run(port); });
    running_ = false;
    loopEnded_ = true;
  });
}

void SRTServer::stop() {
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    stopRequested_ = true;
    if (listenSocket_ != SRT_INVALID_SOCK) srt_close(listenSocket_);
    listenSocket_ = SRT_INVALID_SOCK;
  }
  LOG("STOP SRT SERVER");
}

void SRTServer::run(int port) {
  LOG("run SRT server");
  SRTSOCKET sock = srt_create_socket();
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (stopRequested_) {
      srt_close(sock);
      return;
    }
    listenSocket_ = sock;
  }
  // The settings of this run: a configuration applied meanwhile counts from the next start.
  const std::shared_ptr<const AgentSettings> settings = context_.link.settings();
  CallerScreen screen{"", 0, 0, &callersNow_};
  // `screen` outlives every handshake: the socket is closed before this function returns.
  if (!listenOn(sock, port, *settings, screen)) {
    abandon(sock);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (stopRequested_) return;  // stop() closed the socket while we were setting up
    running_ = true;
  }
  acceptLoop(sock, screen);
}

void SRTServer::abandon(SRTSOCKET sock) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (listenSocket_ == sock) {
    srt_close(sock);
    listenSocket_ = SRT_INVALID_SOCK;
  }
}

bool SRTServer::listenOn(SRTSOCKET sock, int port, const AgentSettings& settings, CallerScreen& screen) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, "0.0.0.0", &addr.sin_addr) != 1) {
    LOG_ERROR("init_pton FAILED");
    return false;
  }
  if (srt_bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    std::fprintf(stderr, "srt_bind: %s\n", srt_getlasterror_str());
    return false;
  }
  int latency = settings.srtLatency;
  setOption(sock, SRTO_RCVLATENCY, "SRTO_RCVLATENCY", &latency, sizeof latency);
  // With a passphrase only callers that know it get through the handshake (accepted sockets
  // inherit it); without one the listener takes any caller, as it always did.
  int keyLength = settings.srtPbKeyLen;
  if (keyLength != 0 && keyLength != 16 && keyLength != 24 && keyLength != 32) {
    LOG_WARN("WARN: bad value of srt_pbkeylen: \"" + std::to_string(keyLength) + "\", using 0");
    keyLength = 0;
  }
  screen = CallerScreen{settings.srtPassphrase, keyLength, settings.maxCallers, &callersNow_};
  if (!applyPassphrase(sock, screen.passphrase, screen.keyLength)) {
    LOG_ERROR("-- ERROR: srt_passphrase cannot be used; the listener does not start unprotected");
    return false;
  }
  srt_listen_callback(sock, &SRTServer::screenCaller, &screen);
  // Callers arriving together (a crew starting several encoders) all get in.
  if (srt_listen(sock, kBacklog) == -1) {
    std::fprintf(stderr, "srt_listen: %s\n", srt_getlasterror_str());
    return false;
  }
  LOG("SRT START LISTEN " + std::to_string(port));
  int noDropDelay = -1;
  if (srt_setsockopt(sock, 0, SRTO_SNDDROPDELAY, &noDropDelay, sizeof noDropDelay) < 0)
    LOG(std::string("WARN: failed to set SRTO_SNDDROPDELAY: ") + srt_getlasterror_str());
  return true;
}

void SRTServer::acceptLoop(SRTSOCKET sock, const CallerScreen& screen) {
  while (true) {
    LOG_DBG("WAIT NEW CONNECTION...");
    sockaddr_storage peer{};
    int peerLen = sizeof peer;
    SRTSOCKET client = srt_accept(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    LOG("ACCEPT");
    if (client < 1) break;
    // The hook refuses callers beyond the cap at their handshake; callers that were let in
    // together are counted again here, one by one, as each becomes a group.
    if (!roomForCaller(screen, peerText(&peer))) {
      srt_close(client);
      continue;
    }
    // libsrt allows stream ids up to 512 bytes; read them whole, never past the buffer.
    char buf[512];
    int len = sizeof buf;
    if (srt_getsockflag(client, SRTO_STREAMID, buf, &len) < 0) len = 0;
    if (len < 0) len = 0;
    if (len > static_cast<int>(sizeof buf)) len = sizeof buf;
    std::string streamId(buf, static_cast<size_t>(len));
    LOG_DBG("streamid:" + printableText(streamId));
    route(client, streamId);
    ++accepted_;
    if (!running_) {
      running_ = false;
      LOG("server stopped");
      return;
    }
  }
  LOG("--STOP SERVER");
  running_ = false;
  LOG("server stopped");
}

bool SRTServer::roomForCaller(const CallerScreen& screen, const std::string& caller) {
  int now = *screen.callersNow ? (*screen.callersNow)() : 0;
  if (now < screen.maxCallers) return true;
  LOG_WARN("-- CALLER REFUSED from " + caller + ": " + std::to_string(now) +
           " callers are served already, max_callers is " + std::to_string(screen.maxCallers));
  return false;
}

int SRTServer::screenCaller(void* opaque, SRTSOCKET ns, int, const sockaddr* peer, const char* streamId) {
  const auto* screen = static_cast<const CallerScreen*>(opaque);
  size_t length = streamId ? std::strlen(streamId) : 0;
  if (length <= streamid::kMaxCallerStreamIdBytes) {
    std::string caller = peerText(peer);
    if (!roomForCaller(*screen, caller)) return -1;
    noteHandshakePeer(caller, "srt_passphrase");
    // With a hook installed libsrt takes the passphrase from the new socket, not the listener's.
    return applyPassphrase(ns, screen->passphrase, screen->keyLength) ? 0 : -1;
  }
  // The links announce it with a group id and a suffix; a longer one would not fit them.
  LOG_WARN("-- CALLER REFUSED from " + peerText(peer, false) + ": stream id of " + std::to_string(length) +
           " bytes, at most " + std::to_string(streamid::kMaxCallerStreamIdBytes) +
           " can be carried: " + printableText(std::string(streamId, std::min<size_t>(length, 64))) + "...");
  return -1;
}

void SRTServer::route(SRTSOCKET client, const std::string& streamId) {
  if (streamid::isPlaybackStreamId(streamId)) {
    LOG("-- CLIENT REQUEST PLAYBACK DETECTED");
    std::make_shared<PLBGroup>(context_)->startProcessing(client, streamId);
    return;
  }
  int backup = context_.link.settings()->backup;
  if (backup < 1) backup = 1;
  if (backup > ChunkQueues::kMaxLevels) {
    LOG_WARN("WARN: backup " + std::to_string(backup) + " is above " + std::to_string(ChunkQueues::kMaxLevels) +
             ", using " + std::to_string(ChunkQueues::kMaxLevels));
    backup = ChunkQueues::kMaxLevels;
  }
  // The group keeps itself alive through its threads from here on.
  std::make_shared<SRTGroup>(context_)->startProcessing(client, streamId, backup);
}
