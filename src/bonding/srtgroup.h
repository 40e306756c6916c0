#pragma once
#include <srt/srt.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bonding/srtsender.h"
#include "core/iglobalstate.h"
#include "stream/chunkqueue.h"

// Takes over one accepted caller and sends its stream over one link per local interface, once
// per backup level. Its threads are detached and each holds a reference to the group, so the
// group is released when the last of them ends and nobody else refers to it.
class SRTGroup : public IStreamGroup, public std::enable_shared_from_this<SRTGroup> {
 public:
  SRTGroup() { ++instances_; }
  ~SRTGroup() override { --instances_; }
  // Objects alive in the process; a group and its links are released when their threads end.
  static int instances() { return instances_; }

  static constexpr int32_t kReceiveBuffer = 10000;
  // Longer than libsrt's peer idle time-out, so a link that died with data in flight is found
  // and its chunks go out again over another link.
  static constexpr int kDrainSeconds = 12;

  void startProcessing(SRTSOCKET incoming, std::string streamId, int32_t backupLevels);

  void stop() override;
  bool isLive() const override { return live_; }
  void collectStats() override { checkLive(); }
  void autoResetQueues(int64_t limitBytes) override;
  void checkLive();

  const std::string& groupId() const { return groupId_; }
  std::vector<std::shared_ptr<SRTSender>> senders() const;

  // The stream id every link of a group announces.
  static std::string linkStreamId(const std::string& streamId, const std::string& groupId);
  // Levels for new links: first those without an active link (lowest first), then 0 for all others.
  static std::vector<int32_t> levelsForNewLinks(const std::vector<bool>& levelHasActiveLink, size_t count);
  // Index of the link to carry the next chunk among candidates, or -1 when all are busy.
  struct Candidate {
    int32_t pktSndBuf;
    int32_t byteAvailSndBuf;
    double mbpsBandwidth;
  };
  static int chooseLink(const std::vector<Candidate>& candidates);

 private:
  void receiveLoop();
  void sendingLoop(int level);
  bool dispatchChunk(int level, const Chunk& chunk);
  // True while no link of the level has ever been active and one is still connecting.
  bool awaitingFirstLink(int level);
  void spawnSenders(const InterfaceList& ifaces);
  void respawnSenders();
  void emergencySafeDataFromSender(SRTSender& sender);
  void closeIncoming();
  // Lets the sending loops empty the queues and the links deliver what they sent, within a bound.
  void drain();
  void checkIdleLinks(int level);

  std::atomic<bool> live_{true};
  std::atomic<bool> draining_{false};  // the caller has ended; the queues are being emptied
  std::string groupId_;
  std::string streamId_;
  SRTSOCKET incoming_ = SRT_INVALID_SOCK;
  std::atomic<bool> incomingOpen_{false};
  int32_t backupLevels_ = 1;
  std::unique_ptr<ChunkQueues> queues_;
  std::array<bool, ChunkQueues::kMaxLevels> levelServed_{};  // per level, its own sending thread only

  mutable std::mutex sendersMutex_;
  std::vector<std::shared_ptr<SRTSender>> senders_;  // guarded by sendersMutex_; appended only
  size_t firstLinks_ = 0;                            // guarded by sendersMutex_
 public:
  SRTGroup(const SRTGroup&) = delete;
  SRTGroup& operator=(const SRTGroup&) = delete;

 private:
  static inline std::atomic<int> instances_{0};
};
