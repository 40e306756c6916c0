#pragma once
#include <srt/srt.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bonding/srtsender.h"
#include "stream/chunkqueue.h"
#include "stream/linkcontext.h"

// Takes over one accepted caller and sends its stream over one link per local interface, once
// per backup level. The receive thread runs on a thread the agent owns and holds a
// reference to the group; it owns the sending threads (one per level) and joins them before it
// closes the links, so the group is released when it ends and nobody else refers to it.
//
// Each level's sending thread also looks after that level's links: it follows their connects,
// reads their statistics, takes a link whose data stops being acknowledged out of use (its
// unacknowledged chunks go out again at once over the others) and reconnects it with a back-off.
class SRTGroup : public IStreamGroup, public std::enable_shared_from_this<SRTGroup> {
 public:
  // `context` outlives the group: the agent joins the group's thread before it goes.
  explicit SRTGroup(const GroupContext& context) : context_(context) { ++instances_; }
  ~SRTGroup() override { --instances_; }
  SRTGroup(const SRTGroup&) = delete;
  SRTGroup& operator=(const SRTGroup&) = delete;
  // Objects alive in the process; a group and its links are released when their threads end.
  static int instances() { return instances_; }

  static constexpr int32_t kReceiveBuffer = 10000;
  // Longer than libsrt's peer idle time-out, so a link that died with data in flight is found
  // and its chunks go out again over another link.
  static constexpr int kDrainSeconds = 12;
  // How often a level's links are polled.
  static constexpr int64_t kPollMs = 10;
  // The endpoint's default wait for a missing packet: a chunk that can still arrive within it is sent.
  static constexpr int kDefaultMaxDelayMs = 1000;
  static constexpr int64_t kStartGraceMs = 2000;

  void startProcessing(SRTSOCKET incoming, std::string streamId, int32_t backupLevels);

  void stop() override;
  bool isLive() const override { return live_; }
  void collectStats() override { checkLive(); }
  void autoResetQueues(int64_t limitBytes) override;
  void describe(StreamStatus& status) const override;
  void checkLive();

  const std::string& groupId() const { return groupId_; }
  std::vector<std::shared_ptr<SRTSender>> senders() const;

  // The stream id every link of a group announces.
  static std::string linkStreamId(const std::string& streamId, const std::string& groupId);
  // Levels for new links: first those without an active link (lowest first), then 0 for all others.
  static std::vector<int32_t> levelsForNewLinks(const std::vector<bool>& levelHasActiveLink, size_t count);

  // A link that could carry the next chunk: in service with room for it, when the chunk would
  // arrive over it, and when it was last given anything.
  struct Candidate {
    bool usable;
    double expectedMs;
    int64_t lastGivenMs;
  };
  static constexpr double kNever = std::numeric_limits<double>::infinity();
  // Links expected this close to the earliest count as equal.
  static constexpr double kTieMs = 20;
  // A link that holds this much beyond its one-way delay takes nothing more: what it holds can no
  // longer go to another link that frees first, and more would only fill the queue at its bottleneck.
  // Short, since a cellular uplink's capacity swings within 100 ms: a chunk waits in the group's queue
  // for whichever link frees first, and a link whose capacity falls holds little that arrives late.
  // Enough to cover the level's poll and the gaps between a radio link's delivery bursts.
  static constexpr double kMaxLinkQueueMs = 80;
  // A link in service given nothing for this long is sent a copy of one packet of the next chunk:
  // only a link that carries data can show that it has gone silent, and a copy risks nothing.
  static constexpr int64_t kIdleProbeMs = 250;
  // A chunk held by a link where it is expected this much later than over another one, and
  // later than kRescueAfterMs from its start, goes out again over that other one.
  static constexpr double kRescueGainMs = 150;
  static constexpr double kRescueAfterMs = 250;
  // The capacity estimate follows the links' rates with this weight per poll (about 2 s).
  static constexpr double kCapacityWeight = 0.005;
  // Copies that only bring chunks sooner (rescues and probes) may take this share of the stream's
  // bytes, with a reserve of kCopyReserveChunks.
  static constexpr double kCopyShare = 0.06;
  static constexpr double kCopyReserveChunks = 48;
  // The delay estimate follows each chunk sent with this weight (about 20 chunks).
  static constexpr double kDelayWeight = 0.05;
  // The estimated delay of a chunk from the camera to the far end's output: the caller's hop (its
  // SRT latency: libsrt hands a packet over that long after the camera sent it), how long the chunk
  // waited in the agent (filling, then queued), and when the link it goes to is expected to deliver
  // it (what the link holds ahead of it at its rate, plus its one-way delay). The far end passes
  // packets on as they come in order: its wait adds only for a missing one, and is not counted.
  static double chunkDelayMs(double ingestLatencyMs, double ageMs, double expectedArrivalMs) {
    return ingestLatencyMs + ageMs + expectedArrivalMs;
  }
  // The candidate where the chunk is expected first, within `budgetMs`; among links about as
  // good, the one given anything longest ago, so equal uplinks share the load. -1 when none is
  // within the budget.
  static int chooseLink(const std::vector<Candidate>& candidates, double budgetMs);
  // A usable candidate other than `chosen` given nothing for kIdleProbeMs at `nowMs`, the one
  // idle longest; -1 when none.
  static int probeLink(const std::vector<Candidate>& candidates, int chosen, int64_t nowMs);
  // Whether a chunk `ageMs` old can no longer arrive within the budget over the best link
  // (expected `bestMs` from now); a chunk resent after a failure gets a second budget.
  static bool tooLate(double ageMs, double bestMs, double budgetMs, bool resend);

 private:
  struct Level {
    QueuedChunk pending;  // taken from the queue, waiting for a link
    bool served = false;  // a link of the level has been up
    int64_t firstUpMs = 0;
    int64_t nextPollMs = 0;
    int64_t nextScanMs = 0;
    std::vector<std::pair<std::string, std::string>> present;  // interfaces seen at the last scan
    uint64_t droppedThisSecond = 0;
    uint64_t rescuedThisSecond = 0;
    std::string rescuedFrom;  // the interfaces those chunks were stuck on, each after a space
    int64_t reportMs = 0;
    std::vector<std::shared_ptr<SRTSender>> links;  // this level's links, refreshed on change
    uint64_t linksGeneration = UINT64_MAX;
    std::vector<Candidate> candidates;  // reused for every chunk: no allocation per dispatch
    double copyBytes = 0;               // what copies may still take (a token bucket)
  };

  void receiveLoop();
  void sendingLoop(int level);
  void refreshLevelLinks(int level, Level& ls);
  void pollLinks(int level, Level& ls, int64_t now);
  // Takes out of the group the level's links that are down on an interface that came back with
  // another address.
  void dropReaddressed(int level, const Level& ls);
  void resendUnacknowledged(int level, Level& ls, SRTSender& link);
  // Sends copies of the chunks that `link` holds and that another link would deliver much sooner.
  void rescueStuck(int level, Level& ls, SRTSender& link);
  bool dispatch(int level, Level& ls, int64_t now);
  // Fills ls.candidates for the pending chunk; returns when a chunk given now could arrive at best.
  double collectCandidates(Level& ls);
  void sendPending(int level, Level& ls, size_t chosen, int64_t now);
  // Drops the pending chunk and those after it that cannot arrive within half the budget.
  void dropLate(int level, Level& ls, double soonestMs);
  void reportOverload(int level, Level& ls, int64_t now);
  // Follows what the level's links in service deliver, smoothed.
  void estimateCapacity(const Level& ls);
  bool awaitingFirstLink(Level& ls) const;
  // A rescued copy that did not go out: its link's own copy counts again (false when that link no
  // longer holds the chunk).
  bool copyNotSent(Level& ls, const QueuedChunk& copy);
  double chunkAgeMs(const Level& ls, const Chunk& chunk) const;
  void spawnSenders(const InterfaceList& ifaces);
  void respawnSenders();
  void closeIncoming();
  // Lets the sending loops empty the queues and the links deliver what they sent, within a bound.
  void drain();
  int64_t streamMs() const;  // milliseconds since the stream's time origin

  const GroupContext& context_;
  std::atomic<bool> live_{true};
  std::string groupId_;
  std::string streamId_;
  SRTSOCKET incoming_ = SRT_INVALID_SOCK;
  std::atomic<bool> incomingOpen_{false};
  int32_t backupLevels_ = 1;
  double maxDelayMs_ = kDefaultMaxDelayMs;
  int64_t originNs_ = 0;  // set before any thread of the group starts
  std::unique_ptr<ChunkQueues> queues_;
  std::array<Level, ChunkQueues::kMaxLevels> levels_;  // each used by its own sending thread only
  // Per level, the start of the last poll that found nothing queued or unacknowledged (0: the
  // last poll found something).
  std::array<std::atomic<int64_t>, ChunkQueues::kMaxLevels> settledAtMs_{};
  std::vector<std::thread> sendingThreads_;  // started by startProcessing, joined by the receive thread

  mutable std::mutex sendersMutex_;
  std::vector<std::shared_ptr<SRTSender>> senders_;  // guarded by sendersMutex_
  std::atomic<uint64_t> sendersGeneration_{0};       // bumped on every change of senders_

  // For the status.
  std::string callerAddress_;  // set before the receive thread starts
  int64_t startedEpochMs_ = 0;
  std::atomic<uint64_t> inputBytes_{0};
  std::atomic<int64_t> lastInputMs_{0};
  std::atomic<double> inputKbps_{0};
  std::atomic<uint64_t> droppedChunks_{0};
  std::atomic<uint64_t> overloadSeconds_{0};
  std::atomic<uint64_t> resentChunks_{0};
  std::atomic<uint64_t> rescuedChunks_{0};  // copies of chunks stuck on a slow link
  std::atomic<uint64_t> copyBytes_{0};      // bytes of those copies and of probes
  std::atomic<double> capacityKbps_{0};     // by the sending thread of level 0
  std::atomic<uint64_t> droppedUs_{0};      // stream time of the dropped chunks
  std::atomic<double> delayMs_{0};          // smoothed chunkDelayMs, by the sending thread of level 0
  double ingestLatencyMs_ = 0;              // set before any thread of the group starts

  static inline std::atomic<int> instances_{0};
};
