#pragma once
#include <srt/srt.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "playback/plblink.h"
#include "stream/adaptivewait.h"
#include "stream/chunkring.h"
#include "stream/linkcontext.h"
#include "stream/reorderbuffer.h"

// Serves one playback caller: pulls the stream from the far endpoint over one link per local
// interface, puts the packets back in order and writes the payloads to the caller. One thread
// ("plb-group") reads all its links' connections from one srt epoll and delivers as packets arrive
// and when the open gap's wait ends; the links' own threads only connect. The thread holds a
// reference to the group; when it has ended (links stopped, caller's socket closed) the group is
// released as soon as the registry lets go of it too.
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

  // A link's thread hands over a connection it made; the group's thread reads it from then on and
  // tells the link when it has ended (PLBLink::connectionEnded). False once the group is closing:
  // the connection stays the link's.
  bool addConnection(uint32_t linkIndex, SRTSOCKET sock);

 private:
  // A connection the group's thread reads. A new connection starts at a packet boundary.
  struct Reader {
    uint32_t link;
    SRTSOCKET sock;
    std::unique_ptr<ChunkRing> ring;
  };
  struct Added {
    uint32_t link;
    SRTSOCKET sock;
  };

  void loop();
  // The store, the wait and the epoll; stops the group when the epoll cannot be had.
  void prepare(const AgentSettings& settings);
  // Waits for an interface to appear, then starts a link on each and registers the group.
  void startLinks();
  // Reads and delivers until the group stops or its caller leaves.
  void serve(int checkPeriodSec);
  // False when the caller has left; ends the connections libsrt has broken.
  bool checkConnections();
  // One wait for arrivals (up to `timeoutMs`) and the reads it calls for.
  void readReady(int timeoutMs);
  // Reads what a connection holds; false once it has ended.
  bool readConnection(Reader& reader);
  void endConnection(size_t at);
  // Delivers what is due; the milliseconds until the open gap's wait ends, -1 when nothing waits;
  // false in `receiverOk` once the caller is gone.
  int32_t deliver(bool& receiverOk);
  void onPacket(uint32_t linkIndex, uint32_t number, const uint8_t* payload, int32_t size);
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
  int epoll_ = -1;  // made before the first link, released after the last has been joined
  std::mutex linksMutex_;
  std::vector<std::unique_ptr<PLBLink>> links_;  // guarded by linksMutex_; changed on the group's thread only
  bool closed_ = false;                 // guarded by linksMutex_: no link or connection is added after clean-up began
  uint32_t nextLinkIndex_ = 0;          // guarded by linksMutex_
  std::vector<Added> added_;            // guarded by linksMutex_: connections handed over, not read yet
  std::vector<Added> taking_;           // the group's thread: added_ as taken
  std::vector<Reader> readers_;         // the group's thread
  std::unique_ptr<AdaptiveWait> wait_;  // the group's thread
  std::atomic<int32_t> waitMs_{0};      // the wait the reorder store uses now, for the snapshot
  std::atomic<double> kbps_{0};         // delivered to the caller over the last second
  std::atomic<int64_t> startedEpochMs_{0};
  static inline std::atomic<int> instances_{0};
};
