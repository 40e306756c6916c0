#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Puts the packets of a bonded stream back in number order. The group's thread hands packets in as
// it reads them (onPacket) and then calls deliverDue, which writes payloads strictly in order and
// skips the whole run of missing numbers once a gap has been waited for long enough; it never sleeps
// but says how long the open gap still has, so the caller wakes in time. Skips and a receiver that
// is gone are reported to the caller, which logs them and decides what ends.
//
// Packets are kept in slots of a ring indexed by number (as libsrt's receive buffer does), with their
// payloads in blocks of slots that are reused: nothing is allocated per packet. A number further
// ahead than the ring reaches (a jump of the stream) waits in a short sorted list until it is near.
//
// Numbers are 32-bit and wrap: they are compared by serial-number arithmetic relative to the last
// delivered one, so a stream may run past 2^31 and 2^32. Only numbers within a window around the
// last delivered one are plausible; others are dropped and counted, never waited for.
//
// The window moves only as fast as the stream can. Each packet names the link it came over. A number
// further ahead of the newest one (the head) than the group's recent rate could have carried it in the
// time since, and the wait, is held apart: not stored, never skipped to, counted as implausible. It is
// taken when a packet near it comes over another link (the whole stream jumped), when the head reaches
// it, or when its link carries the stream alone. A link's first packets do not move the head: a link
// does so once its numbers have been in step with the stream, or once no link that was has brought
// anything for a while; until then its numbers ahead of the head start no gap's wait, so they are
// never skipped to while the stream flows. Without a passphrase on the links this keeps out numbers
// out of step with the stream; one who sends in step with it can still put packets of its own in.
//
// A sender numbers a stream from 1. One that starts its stream again (a restarted endpoint, or one
// that let the group go while its links were away) numbers from 1 again: a run of such small numbers
// after a quiet spell, with nothing newer among them, is taken as the new stream's start, not dropped
// as late. Copies over a backup link come while the stream goes on, so they never start it again.
class ReorderBuffer {
 public:
  // Writes one payload; -1 means the receiver is gone.
  using WriteFn = std::function<int32_t(const uint8_t* data, int32_t length)>;
  // Monotonic milliseconds.
  using NowFn = std::function<int64_t()>;

  struct Settings {
    int32_t waitMs = 120;        // how long a gap is waited for, from when it was first seen
    uint32_t window = 1u << 20;  // plausible distance from the last delivered number, both ways
    size_t maxStored = 16384;    // packets held at most; arrivals beyond are dropped and counted
  };

  enum class Accepted { Stored, Duplicate, Late, Implausible, Overflow };

  struct Counters {
    uint64_t delivered = 0;
    uint64_t skipped = 0;      // numbers given up on
    uint64_t duplicates = 0;   // copies of a number still stored
    uint64_t late = 0;         // numbers already delivered or skipped
    uint64_t implausible = 0;  // outside the window, or held apart as too far ahead
    uint64_t overflow = 0;     // dropped because the store was full
  };

  // A run of numbers given up on.
  struct Skip {
    uint32_t from = 0;
    uint32_t count = 0;  // 0: none
    uint32_t lastIncoming = 0;
  };
  // What one deliverDue did besides writing.
  struct Due {
    int32_t waitMs = -1;       // left of the open gap's wait; -1 when nothing is stored
    Skip skipped;              // a run skipped: delivery stopped after it, the caller calls again
    bool writeFailed = false;  // the receiver is gone; nothing more was written
  };

  ReorderBuffer(Settings settings, WriteFn write, NowFn now);
  ~ReorderBuffer();
  ReorderBuffer(const ReorderBuffer&) = delete;
  ReorderBuffer& operator=(const ReorderBuffer&) = delete;

  // `link` names the link the packet came over (any number unique among the group's links).
  Accepted onPacket(uint32_t number, const uint8_t* payload, int32_t size, uint32_t link = 0);
  // Forgets what is known of a link that has ended.
  void linkGone(uint32_t link);
  // Everything that is due without waiting: writes in order up to a gap, or skips the run at a gap
  // whose wait is over (and returns after it). Never sleeps.
  Due deliverDue();

  // Drops every stored packet; returns how many there were.
  size_t clear();
  size_t stored() const;
  uint32_t lastDelivered() const;
  // The head: the highest number that moved the window; 0 before the first.
  uint32_t lastIncoming() const;
  // Packets held apart as too far ahead, waiting for another link or the stream to confirm them.
  size_t held() const;
  Counters counters() const;
  const Settings& settings() const { return settings_; }
  // The wait for a gap, from now on (starts at the settings' waitMs); a gap already open keeps the
  // time it was first seen.
  void setWaitMs(int32_t ms);
  int32_t waitMs() const;

  // a - b as a signed distance, for numbers that wrap at 2^32.
  static int64_t distance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

 private:
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  // Payload slots, kSlotsPerBlock to a block; a block is added when none is free and kept.
  static constexpr uint32_t kSlotsPerBlock = 64;
  // A packet: where its payload is and when it came. `key` is its number extended to 64 bits, so
  // that order holds across wrap-around.
  struct Entry {
    uint64_t key = 0;
    int64_t arrivedMs = 0;
    uint32_t slot = kNoSlot;  // kNoSlot: an empty place in the ring
  };
  // Small numbers (up to kFreshStartNumbers) that came at least kFreshStartBehind numbers after the
  // stream was past them, kFreshStartQuietMs after the last packet stored and with nothing newer
  // since: the sender starts a new stream once kFreshStartEvidence of them came within
  // kFreshStartSpanMs. A stream shorter than kFreshStartBehind is followed again once the new one's
  // numbers pass it. For kFreshStartGuardMs after, a number more than kFreshStartLead ahead of the
  // newest is a straggler of the old stream.
  static constexpr uint32_t kFreshStartNumbers = 64;
  static constexpr uint32_t kFreshStartBehind = 1024;
  static constexpr size_t kFreshStartEvidence = 8;
  static constexpr int64_t kFreshStartQuietMs = 400;
  static constexpr int64_t kFreshStartSpanMs = 1000;
  static constexpr int64_t kFreshStartGuardMs = 5000;
  static constexpr int64_t kFreshStartLead = 4096;
  // Keeps a small number behind the stream as evidence; true once the new stream has started with it.
  bool freshStartWith(uint32_t number, uint32_t slot, int64_t now);

  // The reach: how far ahead of the head a number may be, kReachFloor plus kReachFactor times what the
  // group's rate carries in the time since the head moved and the wait. The rate is measured over
  // spans of at least kRateSpanMs; a span with a quiet spell halves it at most.
  static constexpr int64_t kReachFloor = 1024;
  static constexpr int64_t kReachFactor = 2;
  static constexpr int64_t kRateSpanMs = 1000;
  static constexpr int64_t kRateMinSpanMs = 100;
  // A link carries the stream while it has brought a packet within kCarryMs; kTrustEvidence packets in
  // step with the stream (between the last delivered number and the head, or ahead of the head and
  // reached by it later) make it one that moves the head.
  static constexpr int64_t kCarryMs = 1000;
  static constexpr uint32_t kTrustEvidence = 8;
  static constexpr size_t kMaxLinks = 64;
  // Packets held apart: at most kMaxHeld (the oldest go), each for the wait and kHeldExtraMs at most;
  // two from different links within kConfirmSpan of each other, one of them trusted, confirm a jump.
  static constexpr size_t kMaxHeld = 64;
  static constexpr int64_t kHeldExtraMs = 2000;
  static constexpr int64_t kConfirmSpan = 1024;

  struct LinkState {
    bool trusted = false;
    uint32_t evidence = 0;           // packets seen in step, while not trusted
    bool pendingSet = false;         // while not trusted: a number it brought ahead of the head,
    uint32_t pendingNumber = 0;      // which counts once the head has reached it
    int64_t lastMs = INT64_MIN / 2;  // when it last brought a packet the window took
  };
  struct Held {
    uint32_t number;
    uint32_t link;
    int64_t arrivedMs;
    uint32_t slot;
  };
  // Called under mutex_.
  LinkState& linkState(uint32_t link);
  // A plausible number ahead of what was delivered, from `link` (lock held).
  Accepted acceptAhead(uint32_t number, const uint8_t* payload, int32_t size, uint32_t link, LinkState& from,
                       int64_t now);
  // Stores what was held within reach of a confirmed jump to `number` (lock held).
  void mergeHeldNear(uint32_t number, int64_t now);
  bool othersCarry(uint32_t link, int64_t now) const;
  // When the gap at the next number was first seen; -1 when nothing stored counts for it yet.
  int64_t gapSeen(int64_t now) const;
  int64_t reach(int64_t now) const;
  void moveHead(uint32_t number, int64_t now);
  // Stores a number ahead of the last delivered one: Stored, Duplicate, Overflow, or Late when it is not
  // ahead. Counts nothing. The first copies the payload into a slot only when it is stored; the
  // second takes the slot given, or gives it back.
  Accepted store(uint32_t number, const uint8_t* payload, int32_t size, int64_t now);
  Accepted storeSlot(uint32_t number, uint32_t slot, int64_t now);
  Accepted admit(uint32_t number, uint64_t& key) const;
  void insert(uint64_t key, uint32_t slot, int64_t now);
  // The stored packet with the lowest number; only when something is stored.
  const Entry& firstStored() const;
  // After the last delivered number moved: what the ring reaches now comes in from far_.
  void pullFar();
  void dropAll();
  // Moves held packets the head has reached into the store, and lets go of expired ones.
  void releaseHeld(int64_t now);
  // A held packet from another link near `number`, with one of the two links trusted.
  bool confirmedJump(uint32_t number, uint32_t link, bool trusted) const;
  // A slot holding a full payload (delivery writes 1316 bytes whatever arrived).
  uint32_t takeSlot(const uint8_t* payload, int32_t size);
  void giveSlot(uint32_t slot);
  uint8_t* slotData(uint32_t slot);

  const Settings settings_;
  WriteFn write_;
  NowFn now_;

  mutable std::mutex mutex_;
  // Numbers deliveredExt_ + 1 .. deliveredExt_ + ring_.size(), each at its key modulo the size.
  std::vector<Entry> ring_;                         // guarded by mutex_
  size_t ringCount_ = 0;                            // guarded by mutex_: places of ring_ in use
  std::vector<Entry> far_;                          // guarded by mutex_: beyond the ring, by key
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // guarded by mutex_: the payload slots
  std::vector<uint32_t> freeSlots_;                 // guarded by mutex_
  uint64_t deliveredExt_ = 0;                       // guarded by mutex_: lastDelivered_ extended to 64 bits
  uint32_t lastDelivered_ = 0;                      // guarded by mutex_
  uint32_t lastIncoming_ = 0;                       // guarded by mutex_
  bool anyAccepted_ = false;                        // guarded by mutex_
  bool anyDelivered_ = false;                       // guarded by mutex_
  int64_t gapSeenMs_ = -1;                     // guarded by mutex_: when the gap at lastDelivered_ + 1 was first seen
  std::map<uint32_t, Entry> freshStart_;       // guarded by mutex_: see freshStartWith
  int64_t lastStoredMs_ = INT64_MIN / 2;       // guarded by mutex_
  int64_t freshGuardUntilMs_ = INT64_MIN / 2;  // guarded by mutex_
  Counters counters_;                          // guarded by mutex_
  int64_t headMs_ = 0;                         // guarded by mutex_: when lastIncoming_ last moved
  int64_t rateFromMs_ = 0;                     // guarded by mutex_: start of the rate's span
  uint32_t rateFromHead_ = 0;                  // guarded by mutex_: the head then
  double ratePerS_ = 0;                        // guarded by mutex_: numbers a second
  std::map<uint32_t, LinkState> links_;        // guarded by mutex_
  std::vector<Held> held_;                     // guarded by mutex_
  int32_t waitMs_;                             // guarded by mutex_
};

// The line a caller logs for a skipped run.
std::string skipLine(const ReorderBuffer::Skip& skip);
