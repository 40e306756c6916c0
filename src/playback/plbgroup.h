#pragma once
#include <srt/srt.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "playback/plblink.h"
#include "stream/adaptivewait.h"
#include "stream/linkcontext.h"
#include "stream/reorderbuffer.h"

// Serves one playback caller: pulls the stream from the far endpoint over one link per local
// interface, puts the packets back in order and writes the payloads to the caller. Its loop thread
// holds a reference to it; when the loop has ended (links stopped, caller's socket closed) the
// group is released as soon as the registry lets go of it too.
class PLBGroup : public IStreamGroup, public std::enable_shared_from_this<PLBGroup> {
 public:
  // `context` outlives the group: the agent joins the group's thread before it goes.
  explicit PLBGroup(const GroupContext& context) : context_(context) { ++instances_; }
  ~PLBGroup() override { --instances_; }
  PLBGroup(const PLBGroup&) = delete;
  PLBGroup& operator=(const PLBGroup&) = delete;
  static int instances() { return instances_; }

  void startProcessing(SRTSOCKET clientSocket, std::string streamId);
  void stop() override { stopFlag_ = true; }
  void collectStats() override;
  bool ended() const override { return ended_; }
  void describe(StreamStatus& status) const override;

  void onPacket(uint32_t linkIndex, uint32_t number, const uint8_t* payload, int32_t size);

 private:
  void loop();
  void spawnLinks(const InterfaceList& ifaces);
  void respawnLinks();
  void cleanUp();

  const GroupContext& context_;
  SRTSOCKET clientSocket_ = SRT_INVALID_SOCK;
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> ended_{false};
  std::string groupId_;
  std::string streamId_;
  std::unique_ptr<ReorderBuffer> reorder_;
  std::mutex linksMutex_;
  std::vector<std::unique_ptr<PLBLink>> links_;  // guarded by linksMutex_
  bool closed_ = false;                          // guarded by linksMutex_: no link is added after clean-up began
  uint32_t nextLinkIndex_ = 0;                   // guarded by linksMutex_
  std::atomic<bool> spawnIdle_{true};
  mutable std::mutex waitMutex_;
  std::unique_ptr<AdaptiveWait> wait_;  // guarded by waitMutex_: set once the loop has its settings
  std::atomic<int32_t> waitMs_{0};      // the wait the reorder store uses now, for the snapshot
  std::atomic<double> kbps_{0};         // delivered to the caller over the last second
  std::atomic<int64_t> startedEpochMs_{0};
  static inline std::atomic<int> instances_{0};
};
