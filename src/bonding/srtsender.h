#pragma once
#include <srt/srt.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/streamstatus.h"
#include "stream/blindstart.h"
#include "stream/chunkqueue.h"
#include "stream/linkcontext.h"
#include "stream/linkhealth.h"
#include "stream/linksocket.h"
#include "stream/pacedbelow.h"
#include "stream/ratemeter.h"
#include "stream/resendstorm.h"

// One uplink of a sending group: an SRT caller bound to one local interface, serving one backup
// level. The slot outlives its connections: when the connection is taken out of use it is
// closed and a new one is tried after a back-off, on the same interface and level.
//
// Connects are non-blocking, so a link has no thread: the sending thread of its level starts
// connects, polls them and the link's statistics, and sends over it. Only reportTraffic and
// status may be called from other threads.
class SRTSender {
 public:
  static constexpr int64_t kFirstBackoffMs = linksocket::kFirstBackoffMs;
  static constexpr int64_t kMaxBackoffMs = linksocket::kMaxBackoffMs;
  // libsrt's own connect time-out, kept for the first attempt.
  static constexpr int64_t kFirstConnectTimeoutMs = 3000;
  // The longest an attempt waits for its destination's host name to be looked up.
  static constexpr int64_t kResolveTimeoutMs = linksocket::kResolveTimeoutMs;

  // `context` outlives the link.
  SRTSender(const LinkContext& context, int32_t level, std::string ifaceName, std::string ifaceIp, std::string streamId,
            LinkHealth::Params health = {});
  ~SRTSender();
  SRTSender(const SRTSender&) = delete;
  SRTSender& operator=(const SRTSender&) = delete;

  // Objects alive in the process; a group and its links are released when their threads end.
  static int instances() { return instances_; }

  // Starts a connect attempt if one is due at `nowMs` and none is under way.
  void maybeConnect(int64_t nowMs);
  // Follows a connect under way and reads the statistics of a connected link; returns the state.
  LinkHealth::State poll(int64_t nowMs);
  // What the level's other links in service deliver now, set by the level's thread before each poll.
  void othersDeliver(double bytesPerMs) { othersBytesPerMs_ = bytesPerMs; }
  // What the link has shown it delivers, not what it is assumed to carry until tested.
  double shownBytesPerMs() const;
  // Takes the link out of use: closes its connection and schedules the next attempt.
  void fail(int64_t nowMs, const std::string& reason);
  // Whether the link's send buffer has room for a chunk, so a send cannot block.
  bool hasRoomForChunk() const;
  // Remembers the chunk (shared, not copied) and sends its packets; false when the send failed
  // (the chunk then counts among the unacknowledged ones). A `copy` of a chunk another link holds
  // is not copied again.
  bool send(const ChunkPtr& chunk, int64_t nowMs, bool copy = false);
  // Sends a copy of the chunk's first packet: it tests an idle link while the chunk goes
  // elsewhere. Returns the bytes sent (0 when the send failed).
  int32_t sendProbe(const ChunkPtr& chunk, int64_t nowMs);
  // The first entry of the history the far end has not acknowledged, by the bytes the link holds.
  size_t firstUnacknowledged() const;
  // Chunks of the history not yet acknowledged by the far end (probes not counted).
  size_t unacknowledgedChunks() const;
  // Closes the connection for good; later calls do nothing.
  void close();

  // Reports the bytes sent over this interface so far (monotonic across reconnects).
  void reportTraffic();
  LinkStatus status() const;
  // When the far end last acknowledged anything over this slot, on the steady clock in ms (-1: never).
  int64_t lastAckMs() const { return lastAckMs_.load(std::memory_order_relaxed); }
  // How often the status is refreshed while the link is connected.
  static constexpr int64_t kPublishMs = 250;

  LinkHealth::State state() const { return health_.state(); }
  const LinkHealth& health() const { return health_; }
  bool everConnected() const { return everConnected_; }
  int64_t lastGivenMs() const { return lastGivenMs_; }
  // A first attempt is still under way.
  bool firstAttemptPending() const {
    return !everConnected_ && attempts_ <= 1 && health_.state() == LinkHealth::State::Connecting;
  }

  const std::string ifaceName;
  const std::string ifaceIp;
  const int32_t queueIndex;
  const std::string streamId;
  SentHistory history;  // sending thread of the link's level only

 private:
  // Starts a connect to `address`; false with what went wrong in `cause`.
  bool startConnect(int64_t nowMs, const std::string& address, std::string& cause);
  // An attempt that failed: its error, log line and back-off.
  void connectFailed(int64_t nowMs, const std::string& cause);
  // A connect under way has ended in state `st`: true once connected, false (logged, the socket
  // closed) when it failed.
  bool connectEnded(int64_t nowMs, SRT_SOCKSTATUS st);
  // Feeds the resend storm's reading; true when the link should reconnect for it now.
  bool stormDue(int64_t nowMs, LinkHealth::State now);
  // Why the link should reconnect now: a resend storm, or libsrt pacing it below its path (empty: neither).
  std::string restartReason(int64_t nowMs, LinkHealth::State now, double rttMs);
  void closeSocket();
  // Closes the connection and connects again at once, without a back-off.
  void restart(int64_t nowMs, const std::string& reason);
  void endConnection(int64_t nowMs, const std::string& reason);
  void publish(int64_t nowMs);

  const LinkContext& context_;
  SRTSOCKET socket_ = SRT_INVALID_SOCK;
  uint32_t localPort_ = 0;
  bool portHeld_ = false;
  LinkHealth health_;
  BlindStart blindStart_;
  ResendStorm storm_;
  PacedBelow pacedBelow_;
  double othersBytesPerMs_ = 0;
  int64_t stormSinceMs_ = -1;       // in a storm, and in service, since (-1: not now)
  int64_t lastOutOfServiceMs_ = 0;  // the last reading at which it was not up
  bool everConnected_ = false;
  int attempts_ = 0;
  // The destination of the current attempt, and its host name's lookup while it runs.
  std::string destHost_;
  uint32_t destPort_ = 0;
  bool resolving_ = false;
  uint64_t lookup_ = 0;
  std::string error_;  // why the last attempt failed; cleared once connected
  int64_t attemptStartMs_ = 0;
  int64_t nextAttemptMs_ = 0;
  int64_t backoffMs_ = kFirstBackoffMs;
  int64_t connectedMs_ = 0;
  int64_t lastGivenMs_ = INT64_MIN;
  int32_t availSndBuf_ = 0;   // from the last reading, less what was sent since
  uint64_t bytesBefore_ = 0;  // sent over earlier connections of this slot
  // For the loss figures in the status: the counters at the start of the current interval.
  struct Counters {
    int64_t ms = 0;
    int64_t sent = 0, lost = 0, retrans = 0;
  } mark_;
  SRT_TRACEBSTATS stats_{};
  RateMeter sentMeter_;      // bytes sent, over every connection of the slot
  RateMeter ackedMeter_;     // payload bytes the far end acknowledged, likewise
  uint64_t ackedTotal_ = 0;  // acknowledged over every connection of the slot
  int64_t ackedSeen_ = 0;    // of which on the current connection
  int64_t lastPublishMs_ = 0;

  std::atomic<uint64_t> bytesSent_{0};  // for the tick thread
  std::atomic<int64_t> lastAckMs_{-1};  // for the group's status
  mutable std::mutex statusMutex_;
  LinkStatus status_;  // guarded by statusMutex_

  static inline std::atomic<int> instances_{0};
};
