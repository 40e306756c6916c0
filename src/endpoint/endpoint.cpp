#include "endpoint/endpoint.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "core/guardedthread.h"
#include "core/log.h"
#include "core/utils.h"
#include "endpoint/source.h"
#include "stream/chunkring.h"
#include "stream/plbpacket.h"
#include "stream/srtutils.h"
#include "stream/streamid.h"

Endpoint::Endpoint(EndpointOptions options) : options_(std::move(options)) {}

Endpoint::~Endpoint() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void Endpoint::stop() {
  if (stopping_.exchange(true)) return;
  srt_close(listener_);
  std::lock_guard<std::mutex> lock(groupsMutex_);
  for (auto& [id, group] : groups_) {
    group->stop = true;
    std::lock_guard<std::mutex> linksLock(group->linksMutex);
    for (auto& link : group->linkList) srt_close(link.sock);
  }
  for (auto& [id, group] : playbackGroups_) group->stop = true;
}

void Endpoint::addPlaybackLink(const std::string& groupId, const std::string& streamId, SRTSOCKET sock) {
  std::lock_guard<std::mutex> lock(groupsMutex_);
  auto& group = playbackGroups_[groupId];
  bool fresh = !group;
  if (fresh) {
    group = std::make_shared<PlaybackGroup>();
    group->id = groupId;
    LOG("-- PLAYBACK GROUP START " + groupId + " stream " + streamId);
  }
  // Sends never block: a link whose buffer is full (a dead uplink) must not hold up the others.
  bool blocking = false;
  srt_setsockopt(sock, 0, SRTO_SNDSYN, &blocking, sizeof blocking);
  {
    std::lock_guard<std::mutex> linksLock(group->linksMutex);
    group->links.push_back(sock);
  }
  LOG("-- PLAYBACK LINK UP group " + groupId);
  if (!fresh) return;
  std::lock_guard<std::mutex> threadsLock(threadsMutex_);
  threads_.emplace_back([this, group] { runGuarded("ep-playback", [&] { servePlayback(group); }); });
}

namespace {
// Sends one packet over a non-blocking link; a packet once begun is finished on the same link.
int sendWhole(SRTSOCKET sock, const uint8_t* packet) {
  int sent = 0;
  while (sent < plb::kPacketSize) {
    int n = srt_send(sock, reinterpret_cast<const char*>(packet) + sent, plb::kPacketSize - sent);
    if (n > 0) {
      sent += n;
    } else if (srt_getlasterror(nullptr) == SRT_EASYNCSND) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return -1;
    }
  }
  return sent;
}
}  // namespace

void Endpoint::servePlayback(std::shared_ptr<PlaybackGroup> group) {
  using Clock = std::chrono::steady_clock;
  std::string error;
  std::unique_ptr<StreamSource> source = openSource(options_.playbackSource, options_.playbackBitrateKbps, error);
  if (!source) LOG("-- ERROR: " + (options_.playbackSource.empty() ? "no --playback-source given" : error));
  // The agent opens its links one after another: let them all arrive before the stream starts, so
  // that the first packets are not spread over links that are not there yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint8_t packet[plb::kPacketSize];
  uint32_t number = 1;
  uint64_t sent = 0;
  bool havePacket = false;
  auto linklessSince = Clock::now();
  const auto grace = std::chrono::milliseconds(options_.latencyMs + 2000);
  while (source && !group->stop && !stopping_) {
    if (!havePacket) {
      if (!source->read(packet + plb::kHeaderSize, plb::kPayloadSize)) {
        LOG("-- playback source ended");
        break;
      }
      plb::writeHeader(packet, number, 0);
      havePacket = true;
    }
    // The link with the most room in its send buffer takes the packet.
    SRTSOCKET best = SRT_INVALID_SOCK;
    int bestRoom = -1;
    {
      std::lock_guard<std::mutex> lock(group->linksMutex);
      for (SRTSOCKET s : group->links) {
        SRT_TRACEBSTATS st{};
        if (srt_bstats(s, &st, 0) != 0 || st.byteAvailSndBuf < plb::kPacketSize) continue;
        if (st.byteAvailSndBuf > bestRoom) {
          bestRoom = st.byteAvailSndBuf;
          best = s;
        }
      }
    }
    if (best == SRT_INVALID_SOCK) {
      if (Clock::now() - linklessSince > grace) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    linklessSince = Clock::now();
    if (sendWhole(best, packet) == -1) {
      // The packet is kept and goes out over another link.
      LOG("-- PLAYBACK LINK DOWN group " + group->id);
      std::lock_guard<std::mutex> lock(group->linksMutex);
      group->links.erase(std::remove(group->links.begin(), group->links.end(), best), group->links.end());
      srt_close(best);
      continue;
    }
    havePacket = false;
    ++number;
    ++sent;
  }
  {
    std::lock_guard<std::mutex> lock(group->linksMutex);
    for (SRTSOCKET s : group->links) srt_close(s);
    group->links.clear();
  }
  LOG("-- PLAYBACK GROUP END " + group->id + " sent " + std::to_string(sent) + " packets");
  std::lock_guard<std::mutex> lock(groupsMutex_);
  playbackGroups_.erase(group->id);
}

bool Endpoint::run() {
  std::string error;
  output_ = openOutput(options_.output, error);
  if (!output_) {
    LOG("-- ERROR: " + error);
    return false;
  }
  listener_ = srt_create_socket();
  int fileMode = SRTT_FILE;
  srt_setsockopt(listener_, 0, SRTO_TRANSTYPE, &fileMode, sizeof fileMode);
  int payload = plb::kPacketSize;
  srt_setsockopt(listener_, 0, SRTO_PAYLOADSIZE, &payload, sizeof payload);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (srt_bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SRT_ERROR ||
      srt_listen(listener_, 16) == SRT_ERROR) {
    LOG(std::string("-- ERROR: cannot listen on port ") + std::to_string(options_.port) + ": " +
        srt_getlasterror_str());
    return false;
  }
  LOG("ENDPOINT LISTEN " + std::to_string(options_.port) + " output " + options_.output + " latency " +
      std::to_string(options_.latencyMs) + " ms");
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.emplace_back([this] { runGuarded("ep-stats", [&] { statsLoop(); }); });
  }
  acceptLoop();
  return true;
}

void Endpoint::acceptLoop() {
  while (!stopping_) {
    sockaddr_storage peer{};
    int peerLen = sizeof peer;
    SRTSOCKET sock = srt_accept(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (sock == SRT_INVALID_SOCK) break;
    char buf[512];
    int len = sizeof buf;
    if (srt_getsockflag(sock, SRTO_STREAMID, buf, &len) < 0 || len < 0) len = 0;
    std::string linkId(buf, static_cast<size_t>(std::min(len, static_cast<int>(sizeof buf))));
    std::string streamId, groupId;
    if (!streamid::parseLinkStreamId(linkId, streamId, groupId)) {
      LOG("-- REFUSED link with stream id \"" + linkId + "\": expected <stream id>#<group id>#" +
          streamid::kLinkSuffix);
      srt_close(sock);
      continue;
    }
    char host[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host, sizeof host);
    std::string name = std::string(host) + ":" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port));
    if (streamid::isPlaybackStreamId(streamId)) {
      addPlaybackLink(groupId, streamId, sock);
      continue;
    }
    auto group = groupFor(groupId, streamId);
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.emplace_back([this, group, sock, name] { runGuarded("ep-link", [&] { serveLink(group, sock, name); }); });
  }
}

std::shared_ptr<Endpoint::Group> Endpoint::groupFor(const std::string& groupId, const std::string& streamId) {
  std::lock_guard<std::mutex> lock(groupsMutex_);
  auto& group = groups_[groupId];
  if (group) return group;
  group = std::make_shared<Group>();
  group->id = groupId;
  group->streamId = streamId;
  Group* g = group.get();
  ReorderBuffer::Settings reorder;
  reorder.waitMs = options_.latencyMs;
  reorder.idleSleepMs = 10;
  group->reorder = std::make_unique<ReorderBuffer>(
      reorder,
      [this, g](const uint8_t* data, int32_t length) {
        ++g->delivered;
        return output_->write(data, length);
      },
      [](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, ReorderBuffer::steadyNowMs,
      group->stop);
  LOG("-- GROUP START " + groupId + " stream " + streamId);
  std::lock_guard<std::mutex> threadsLock(threadsMutex_);
  threads_.emplace_back([this, group] { runGuarded("ep-deliver", [&] { deliverLoop(group); }); });
  return group;
}

void Endpoint::serveLink(std::shared_ptr<Group> group, SRTSOCKET sock, std::string name) {
  ++group->links;
  {
    std::lock_guard<std::mutex> lock(group->linksMutex);
    group->linkList.push_back({sock, name});
  }
  LOG("-- LINK UP " + name + " group " + group->id);
  ChunkRing ring(plb::kPacketSize, 16);
  std::vector<uint8_t> buffer(plb::kPacketSize * 8);
  uint64_t bytes = 0;
  while (!group->stop) {
    int n = srt_recv(sock, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()));
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
    ring.write(buffer.data(), n);
    while (const uint8_t* packet = ring.take())
      group->reorder->onPacket(plb::readNumber(packet), plb::payloadOf(packet), plb::kPayloadSize);
  }
  LOG("-- LINK DOWN " + name + " group " + group->id + " bytes " + std::to_string(bytes));
  {
    std::lock_guard<std::mutex> lock(group->linksMutex);
    for (auto it = group->linkList.begin(); it != group->linkList.end(); ++it)
      if (it->sock == sock) {
        group->linkList.erase(it);
        break;
      }
  }
  srt_close(sock);
  --group->links;
}

void Endpoint::deliverLoop(std::shared_ptr<Group> group) {
  using Clock = std::chrono::steady_clock;
  auto linklessSince = Clock::now();
  // A group ends once it has had no link for longer than the wait and holds nothing more.
  const auto grace = std::chrono::milliseconds(options_.latencyMs + 2000);
  while (!group->stop) {
    group->reorder->deliverStep();
    if (group->links > 0) {
      linklessSince = Clock::now();
    } else if (Clock::now() - linklessSince > grace && group->reorder->stored() == 0) {
      break;
    }
  }
  group->stop = true;
  size_t left = group->reorder->clear();
  LOG("-- GROUP END " + group->id + " delivered " + std::to_string(group->delivered.load()) + " packets, last " +
      std::to_string(group->reorder->lastDelivered()) + ", dropped " + std::to_string(left));
  std::lock_guard<std::mutex> lock(groupsMutex_);
  groups_.erase(group->id);
}

void Endpoint::statsLoop() {
  using namespace std::chrono;
  auto next = steady_clock::now() + seconds(5);
  while (!stopping_) {
    std::this_thread::sleep_for(milliseconds(100));
    if (steady_clock::now() < next) continue;
    next += seconds(5);
    std::vector<std::shared_ptr<Group>> groups;
    {
      std::lock_guard<std::mutex> lock(groupsMutex_);
      for (auto& [id, g] : groups_) groups.push_back(g);
    }
    for (auto& g : groups) {
      std::lock_guard<std::mutex> lock(g->linksMutex);
      for (auto& link : g->linkList) {
        SRT_TRACEBSTATS st{};
        if (srt_bstats(link.sock, &st, 0) != 0) continue;
        LOG("-- STATS group " + g->id + " link " + link.name + " bytes " + std::to_string(st.byteRecvTotal) + " rtt " +
            std::to_string(static_cast<int>(st.msRTT)) + " ms");
      }
    }
  }
}
