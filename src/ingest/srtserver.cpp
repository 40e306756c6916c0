#include "ingest/srtserver.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <cstdio>
#include <exception>

#include "bonding/srtgroup.h"
#include "core/guardedthread.h"
#include "core/iglobalstate.h"
#include "core/log.h"
#include "playback/plbgroup.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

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
    LOG("WARN: server already started");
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
  // On an early failure the socket is closed here; a stop that came meanwhile already closed it.
  auto abandon = [&] {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (listenSocket_ == sock) {
      srt_close(sock);
      listenSocket_ = SRT_INVALID_SOCK;
    }
  };

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, "0.0.0.0", &addr.sin_addr) != 1) {
    LOG("init_pton FAILED");
    abandon();
    return;
  }
  if (srt_bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    std::fprintf(stderr, "srt_bind: %s\n", srt_getlasterror_str());
    abandon();
    return;
  }
  int latency = intSetting(*globalState(), "srt_latency", 120);
  setOption(sock, SRTO_RCVLATENCY, "SRTO_RCVLATENCY", &latency, sizeof latency);
  if (srt_listen(sock, 1) == -1) {
    std::fprintf(stderr, "srt_listen: %s\n", srt_getlasterror_str());
    abandon();
    return;
  }
  LOG("SRT START LISTEN " + std::to_string(port));
  int noDropDelay = -1;
  if (srt_setsockopt(sock, 0, SRTO_SNDDROPDELAY, &noDropDelay, sizeof noDropDelay) < 0)
    LOG(std::string("WARN: failed to set SRTO_SNDDROPDELAY: ") + srt_getlasterror_str());
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (stopRequested_) return;  // stop() closed the socket while we were setting up
    running_ = true;
  }

  while (true) {
    LOG("WAIT NEW CONNECTION...");
    sockaddr_storage peer{};
    int peerLen = sizeof peer;
    SRTSOCKET client = srt_accept(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    LOG("ACCEPT");
    if (client < 1) break;
    // libsrt allows stream ids up to 512 bytes; read them whole, never past the buffer.
    char buf[512];
    int len = sizeof buf;
    if (srt_getsockflag(client, SRTO_STREAMID, buf, &len) < 0) len = 0;
    if (len < 0) len = 0;
    if (len > static_cast<int>(sizeof buf)) len = sizeof buf;
    std::string streamId(buf, static_cast<size_t>(len));
    LOG("streamid:" + streamId);
    route(client, streamId);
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

void SRTServer::route(SRTSOCKET client, const std::string& streamId) {
  if (streamid::isPlaybackStreamId(streamId)) {
    LOG("-- CLIENT REQUEST PLAYBACK DETECTED");
    std::make_shared<PLBGroup>()->startProcessing(client, streamId);
    return;
  }
  int backup = intSetting(*globalState(), "backup", 1);
  if (backup < 1) backup = 1;
  if (backup > ChunkQueues::kMaxLevels) {
    LOG("WARN: backup " + std::to_string(backup) + " is above " + std::to_string(ChunkQueues::kMaxLevels) + ", using " +
        std::to_string(ChunkQueues::kMaxLevels));
    backup = ChunkQueues::kMaxLevels;
  }
  // The group keeps itself alive through its threads from here on.
  std::make_shared<SRTGroup>()->startProcessing(client, streamId, backup);
}
