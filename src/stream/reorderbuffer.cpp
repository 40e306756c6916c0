/*
 * Sorts each arriving packet under the mutex in onPacket. A stream's first packet, or a fresh
 * restart, resets where numbering stands; numbers behind the stream or outside the window are
 * counted and dropped; the rest go to acceptAhead, which weighs them against the reach and the
 * link's trust before storing them and moving the head. Payloads live in reusable slots of blocks,
 * found through a ring keyed by 64-bit extended numbers, with far_ for keys beyond the ring.
 * deliverDue drains the ring in key order and writes outside the lock; at a gap it waits from the
 * time gapSeen gives, then skips to the first stored key. Private members expect mutex_ held, and
 * only public methods take it.
 */
#include "stream/reorderbuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "stream/plbpacket.h"

namespace {
constexpr size_t kMinRing = 64;
// Numbers beyond the ring, kept apart before they are near: a jump's first packets.
constexpr size_t kFarReserve = 64;

// Gives the smallest power of two at least maxStored, from 64 up and capped at 2^30: 16384 gives
// 16384, 1000 gives 1024, 10 gives 64. A power of two lets every key find its place with key &
// (size - 1).
size_t ringSizeFor(size_t maxStored) {
  size_t n = kMinRing;
  while (n < maxStored && n < (size_t{1} << 30)) n <<= 1;
  return n;
}
}  // namespace

ReorderBuffer::ReorderBuffer(Settings settings, WriteFn write, NowFn now)
    : settings_(settings),
      write_(std::move(write)),
      now_(std::move(now)),
      ring_(ringSizeFor(settings.maxStored)),
      waitMs_(settings.waitMs) {
  // held_ never grows past kMaxHeld, because acceptAhead evicts before it pushes; far_ may still
  // grow past kFarReserve on a long jump.
  far_.reserve(kFarReserve);
  held_.reserve(kMaxHeld);
}

ReorderBuffer::~ReorderBuffer() = default;

// Example: from 100, count 3 and last incoming 250 read "-- SKIP NUMBER: 100-102 (3 numbers) last
// incoming: 250"; a count of 1 shows only the single number.
std::string skipLine(const ReorderBuffer::Skip& skip) {
  const uint32_t to = skip.from + skip.count - 1;
  return "-- SKIP NUMBER: " + std::to_string(skip.from) +
         (skip.count > 1 ? "-" + std::to_string(to) + " (" + std::to_string(skip.count) + " numbers)" : "") +
         " last incoming: " + std::to_string(skip.lastIncoming);
}

uint8_t* ReorderBuffer::slotData(uint32_t slot) {
  // Blocks are never freed or moved, so this pointer stays valid while blocks_ itself grows; slot
  // 70 is block 1, at offset 6 * 1316.
  return blocks_[slot / kSlotsPerBlock].get() + size_t{slot % kSlotsPerBlock} * plb::kPayloadSize;
}

uint32_t ReorderBuffer::takeSlot(const uint8_t* payload, int32_t size) {
  if (freeSlots_.empty()) {
    // Slot numbers run on across blocks, so the second block holds slots 64 to 127.
    const uint32_t first = static_cast<uint32_t>(blocks_.size()) * kSlotsPerBlock;
    blocks_.emplace_back(new uint8_t[size_t{kSlotsPerBlock} * plb::kPayloadSize]);
    freeSlots_.reserve(blocks_.size() * kSlotsPerBlock);
    // The slots are pushed in reverse so the block's lowest slot is taken first; the reserve above
    // leaves room for every slot, so giveSlot never has to grow the list.
    for (uint32_t i = kSlotsPerBlock; i > 0; --i) freeSlots_.push_back(first + i - 1);
  }
  const uint32_t slot = freeSlots_.back();
  freeSlots_.pop_back();
  uint8_t* data = slotData(slot);
  // A negative size copies nothing, and an oversized one is cut to 1316 bytes. The rest is
  // zero-filled, so a full-size write at delivery never sends bytes left by an earlier packet.
  const size_t n = static_cast<size_t>(std::clamp(size, 0, plb::kPayloadSize));
  std::memcpy(data, payload, n);
  std::memset(data + n, 0, plb::kPayloadSize - n);
  return slot;
}

void ReorderBuffer::giveSlot(uint32_t slot) { freeSlots_.push_back(slot); }

void ReorderBuffer::setWaitMs(int32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative wait is taken as 0: a gap is then skipped at the first deliverDue after it is seen.
  waitMs_ = std::max<int32_t>(ms, 0);
}

int32_t ReorderBuffer::waitMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitMs_;
}

ReorderBuffer::Accepted ReorderBuffer::onPacket(uint32_t number, const uint8_t* payload, int32_t size, uint32_t link) {
  // A wrong size is only logged; the packet goes on, and takeSlot pads or cuts it.
  if (size != plb::kPayloadSize) LOG_ERROR("-- ERROR: --BAD PLB SZ:" + std::to_string(size));
  const int64_t now = now_();
  std::string freshLine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = !anyAccepted_ && !anyDelivered_;
    int64_t ahead = distance(number, lastDelivered_);
    // Example: a first packet numbered 5000 lies within the window, so numbers 1 to 4999 will be
    // waited for. A first packet numbered 5000000 is past the window of 2^20, so lastDelivered_
    // becomes 4999999 and that packet is delivered next.
    if (first && (ahead <= 0 || ahead > settings_.window)) {
      // A stream joined midway (its sender kept numbering while this side restarted): start at its
      // first packet rather than wait for numbers that went elsewhere.
      lastDelivered_ = number - 1;
      deliveredExt_ = number - 1;
      ahead = 1;
    }
    LinkState& from = linkState(link);
    if (first) from.trusted = true;  // the stream starts with it
    const uint32_t before = lastDelivered_;
    const bool plausible = ahead > 0 && ahead <= settings_.window;
    // Behind the stream, or (past 2^31) seemingly far ahead of it; never in a young stream, whose
    // copies over a backup link are small numbers too.
    const bool fresh = !plausible && number - 1 < kFreshStartNumbers && before - number >= kFreshStartBehind &&
                       now - lastStoredMs_ >= kFreshStartQuietMs;
    // The slot is taken before freshStartWith decides. While the evidence is still short, it keeps
    // the slot and returns false, so the packet falls through below and is still counted as late
    // or implausible.
    if (fresh && freshStartWith(number, takeSlot(payload, size), now)) {
      freshLine = "-- NUMBERS START AGAIN: the sender began a new stream; " + std::to_string(before) +
                  " was the last number of the old one";
      from.lastMs = now;
    } else if (ahead > settings_.window || ahead < -static_cast<int64_t>(settings_.window) ||
               (plausible && now < freshGuardUntilMs_ && distance(number, lastIncoming_) > kFreshStartLead)) {
      // The last case: a straggler of the old stream, far ahead of the new one's numbers.
      ++counters_.implausible;
      return Accepted::Implausible;
    } else if (ahead <= 0) {
      ++counters_.late;
      from.lastMs = now;  // a slow link of the stream still carries it; being late earns no trust
      return Accepted::Late;
    } else {
      return acceptAhead(number, payload, size, link, from, now);
    }
  }
  // Logged after the lock is released, so logging never holds up deliverDue.
  if (!freshLine.empty()) LOG_WARN(freshLine);
  return Accepted::Stored;
}

ReorderBuffer::Accepted ReorderBuffer::acceptAhead(uint32_t number, const uint8_t* payload, int32_t size, uint32_t link,
                                                   LinkState& from, int64_t now) {
  // lead is the distance past the head. It is 0 before anything is accepted, so the first packet
  // never looks too far ahead.
  const int64_t lead = anyAccepted_ ? distance(number, lastIncoming_) : 0;
  // A link moves the head once trusted, or when none that is carries the stream any more.
  const bool leads = from.trusted || !othersCarry(link, now);
  bool jump = false;
  // Example: with the head at 10000 and a reach of 4424, number 14425 is too far and is held
  // unless a jump is confirmed.
  if (lead > reach(now)) {
    // Further on than the stream can have come: the stream's own link alone, or two links, say so.
    jump = (from.trusted && !othersCarry(link, now)) || confirmedJump(number, link, from.trusted);
    if (!jump) {
      // The held list is capped at kMaxHeld: the oldest entry goes, and its slot returns to the
      // free list.
      if (held_.size() >= kMaxHeld) {
        giveSlot(held_.front().slot);
        held_.erase(held_.begin());
      }
      held_.push_back(Held{number, link, now, takeSlot(payload, size)});
      ++counters_.implausible;
      return Accepted::Implausible;
    }
  }
  const Accepted result = store(number, payload, size, now);
  if (result == Accepted::Overflow) {
    ++counters_.overflow;
    return result;
  }
  if (result == Accepted::Duplicate) ++counters_.duplicates;
  // A duplicate still refreshes the link's lastMs and counts toward its trust below; only the
  // stream-wide updates at the end are skipped for it.
  from.lastMs = now;
  if (!anyAccepted_) {
    moveHead(number, now);
  } else if (lead <= 0) {
    if (!from.trusted && ++from.evidence >= kTrustEvidence) from.trusted = true;
  } else if (leads || jump) {
    from.trusted = from.trusted || leads;
    moveHead(number, now);
  } else if (!from.pendingSet) {
    from.pendingSet = true;
    from.pendingNumber = number;
  }
  // Held packets near the jump are stored first. releaseHeld then settles whatever the head has
  // now reached, and anything that has expired.
  if (jump) mergeHeldNear(number, now);
  releaseHeld(now);
  if (result == Accepted::Duplicate) return result;
  anyAccepted_ = true;
  lastStoredMs_ = now;
  freshStart_.clear();  // the stream goes on: small numbers behind it were stragglers
  return Accepted::Stored;
}

void ReorderBuffer::mergeHeldNear(uint32_t number, int64_t now) {
  // What was held near it came before it: part of the same jump.
  for (auto it = held_.begin(); it != held_.end();) {
    // Takes only entries within kConfirmSpan (1024) on either side of the jump's number.
    if (std::abs(distance(it->number, number)) > kConfirmSpan) {
      ++it;
      continue;
    }
    // Only an entry that is stored and lies past the head moves the head. A duplicate or late one
    // has its slot returned inside storeSlot.
    if (storeSlot(it->number, it->slot, now) == Accepted::Stored && distance(it->number, lastIncoming_) > 0)
      moveHead(it->number, now);
    it = held_.erase(it);
  }
}

void ReorderBuffer::linkGone(uint32_t link) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A link that comes back under the same id starts untrusted again, and its held packets are let
  // go.
  links_.erase(link);
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->link != link) {
      ++it;
      continue;
    }
    giveSlot(it->slot);
    it = held_.erase(it);
  }
}

ReorderBuffer::LinkState& ReorderBuffer::linkState(uint32_t link) {
  auto it = links_.find(link);
  if (it == links_.end()) {
    if (links_.size() >= kMaxLinks) {
      // Links the caller never said were gone: the one silent longest goes.
      auto oldest = std::min_element(links_.begin(), links_.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastMs < b.second.lastMs; });
      // lastMs starts at INT64_MIN / 2, so a link whose packets the window never took is the first
      // to go.
      links_.erase(oldest);
    }
    it = links_.emplace(link, LinkState{}).first;
  }
  LinkState& state = it->second;
  // Its first number ahead of the head has been reached by the stream since.
  if (!state.trusted && state.pendingSet && distance(lastIncoming_, state.pendingNumber) >= 0) {
    state.pendingSet = false;
    if (++state.evidence >= kTrustEvidence) state.trusted = true;
  }
  return state;
}

bool ReorderBuffer::othersCarry(uint32_t link, int64_t now) const {
  for (const auto& [id, state] : links_)
    if (id != link && state.trusted && now - state.lastMs < kCarryMs) return true;
  return false;
}

int64_t ReorderBuffer::gapSeen(int64_t now) const {
  // Every stored number lies beyond the gap, so the gap was seen when the earliest of them came; of
  // those the stream has reached, while it is carried: a new link's numbers ahead of it wait for it.
  bool carried = false;
  for (const auto& [id, state] : links_) carried = carried || (state.trusted && now - state.lastMs < kCarryMs);
  const int64_t headAhead = distance(lastIncoming_, lastDelivered_);
  // headKey is the head as a key. It is 0 when the head is not past the last delivered number, so
  // while the stream is carried nothing stored counts.
  const uint64_t headKey = headAhead > 0 ? deliveredExt_ + static_cast<uint64_t>(headAhead) : 0;
  int64_t seen = -1;
  // Keeps the earliest arrival among the counted entries, capped at now.
  auto count = [&](const Entry& e) { seen = seen < 0 ? std::min(now, e.arrivedMs) : std::min(seen, e.arrivedMs); };
  const uint64_t mask = ring_.size() - 1;
  size_t left = ringCount_;
  // Walks the keys upward from the gap until every ring entry is counted; far_ is sorted, so it
  // can stop at its first key past the head.
  for (uint64_t key = deliveredExt_ + 1; left > 0; ++key) {
    if (carried && key > headKey) return seen;
    const Entry& e = ring_[key & mask];
    if (e.slot == kNoSlot) continue;
    --left;
    count(e);
  }
  for (const Entry& e : far_) {
    if (carried && e.key > headKey) break;
    count(e);
  }
  return seen;
}

int64_t ReorderBuffer::reach(int64_t now) const {
  double rate = ratePerS_;
  const int64_t span = now - rateFromMs_;
  // Once a span reaches 100 ms, the head's progress over it also counts, so a rising rate shows
  // before the span closes at 1000 ms.
  if (span >= kRateMinSpanMs)
    rate = std::max(rate, static_cast<double>(std::max<int64_t>(0, distance(lastIncoming_, rateFromHead_))) * 1000.0 /
                              static_cast<double>(span));
  const int64_t since = std::max<int64_t>(0, now - headMs_) + waitMs_;
  // Example: at 10000 numbers/s, 50 ms since the head moved and a wait of 120 ms, the reach is
  // 1024 + 2 * 10000 * 0.17 = 4424, capped at the window.
  const double reach = kReachFloor + kReachFactor * rate * static_cast<double>(since) / 1000.0;
  return static_cast<int64_t>(std::min(reach, static_cast<double>(settings_.window)));
}

void ReorderBuffer::moveHead(uint32_t number, int64_t now) {
  if (!anyAccepted_) {
    rateFromMs_ = now;
    rateFromHead_ = number;
  } else if (now - rateFromMs_ >= kRateSpanMs) {
    const double measured = static_cast<double>(std::max<int64_t>(0, distance(number, rateFromHead_))) * 1000.0 /
                            static_cast<double>(now - rateFromMs_);
    ratePerS_ = std::max(measured, ratePerS_ / 2);
    rateFromMs_ = now;
    rateFromHead_ = number;
  }
  lastIncoming_ = number;
  headMs_ = now;
}

ReorderBuffer::Accepted ReorderBuffer::admit(uint32_t number, uint64_t& key) const {
  const int64_t ahead = distance(number, lastDelivered_);
  if (ahead <= 0 || ahead > settings_.window) return Accepted::Late;
  // key extends the number to 64 bits: a deliveredExt_ of 2^32 + 5 and an ahead of 3 give 2^32 +
  // 8, past the 32-bit wrap.
  key = deliveredExt_ + static_cast<uint64_t>(ahead);
  // Within the ring's reach, the place is checked directly. Because the size is a power of two,
  // keys from deliveredExt_ + 1 up to + size land in distinct places.
  if (static_cast<uint64_t>(ahead) <= ring_.size()) {
    if (ring_[key & (ring_.size() - 1)].slot != kNoSlot) return Accepted::Duplicate;
  } else {
    auto it = std::lower_bound(far_.begin(), far_.end(), key, [](const Entry& e, uint64_t k) { return e.key < k; });
    if (it != far_.end() && it->key == key) return Accepted::Duplicate;
  }
  // The duplicate check comes first, so a copy is reported as a duplicate even when the store is
  // full.
  if (ringCount_ + far_.size() >= settings_.maxStored) return Accepted::Overflow;
  return Accepted::Stored;
}

void ReorderBuffer::insert(uint64_t key, uint32_t slot, int64_t now) {
  // The difference is unsigned. A key within the ring's size of the last delivered one goes into
  // the ring; anything further goes into far_, kept in key order.
  if (key - deliveredExt_ <= ring_.size()) {
    ring_[key & (ring_.size() - 1)] = Entry{key, now, slot};
    ++ringCount_;
    return;
  }
  auto it = std::lower_bound(far_.begin(), far_.end(), key, [](const Entry& e, uint64_t k) { return e.key < k; });
  far_.insert(it, Entry{key, now, slot});
}

ReorderBuffer::Accepted ReorderBuffer::store(uint32_t number, const uint8_t* payload, int32_t size, int64_t now) {
  uint64_t key = 0;
  const Accepted result = admit(number, key);
  // The payload is copied only once it is admitted, so a refused packet takes no slot.
  if (result == Accepted::Stored) insert(key, takeSlot(payload, size), now);
  return result;
}

ReorderBuffer::Accepted ReorderBuffer::storeSlot(uint32_t number, uint32_t slot, int64_t now) {
  uint64_t key = 0;
  const Accepted result = admit(number, key);
  if (result == Accepted::Stored)
    insert(key, slot, now);
  else
    giveSlot(slot);
  return result;
}

const ReorderBuffer::Entry& ReorderBuffer::firstStored() const {
  // Ring keys always lie below far_ keys, so the lowest stored packet is in the ring whenever the
  // ring holds any. The scan ends because ringCount_ is above 0.
  if (ringCount_ == 0) return far_.front();
  const uint64_t mask = ring_.size() - 1;
  uint64_t key = deliveredExt_ + 1;
  while (ring_[key & mask].slot == kNoSlot) ++key;
  return ring_[key & mask];
}

void ReorderBuffer::pullFar() {
  size_t near = 0;
  // far_ is sorted, so the entries the ring now reaches form its front.
  while (near < far_.size() && far_[near].key - deliveredExt_ <= ring_.size()) {
    ring_[far_[near].key & (ring_.size() - 1)] = far_[near];
    ++ringCount_;
    ++near;
  }
  far_.erase(far_.begin(), far_.begin() + static_cast<std::ptrdiff_t>(near));
}

void ReorderBuffer::dropAll() {
  // Stops as soon as every used place is cleared, without walking the rest of the ring.
  for (size_t i = 0; ringCount_ > 0 && i < ring_.size(); ++i) {
    if (ring_[i].slot == kNoSlot) continue;
    giveSlot(ring_[i].slot);
    ring_[i].slot = kNoSlot;
    --ringCount_;
  }
  for (const Entry& e : far_) giveSlot(e.slot);
  far_.clear();
}

void ReorderBuffer::releaseHeld(int64_t now) {
  for (auto it = held_.begin(); it != held_.end();) {
    // Example: with a waitMs_ of 120, a held packet that nothing confirms is dropped 2120 ms after
    // it came.
    if (distance(it->number, lastDelivered_) <= 0 || now - it->arrivedMs > waitMs_ + kHeldExtraMs) {
      giveSlot(it->slot);
      it = held_.erase(it);  // delivered or skipped meanwhile, or never confirmed
    } else if (distance(it->number, lastIncoming_) <= 0) {
      // If the number turns out to be a duplicate, or the store is full, storeSlot returns the
      // slot itself.
      storeSlot(it->number, it->slot, now);  // the stream has come this far
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ReorderBuffer::confirmedJump(uint32_t number, uint32_t link, bool trusted) const {
  for (const Held& h : held_) {
    // Held packets from the same link are passed over, so one link cannot confirm its own jump
    // here.
    if (h.link == link || std::abs(distance(number, h.number)) > kConfirmSpan) continue;
    auto other = links_.find(h.link);
    if (trusted || (other != links_.end() && other->second.trusted)) return true;
  }
  return false;
}

bool ReorderBuffer::freshStartWith(uint32_t number, uint32_t slot, int64_t now) {
  // A new stream's first packets come together; stragglers spread over a long silence do not.
  for (auto it = freshStart_.begin(); it != freshStart_.end();) {
    // Evidence older than kFreshStartSpanMs is let go, along with its slot.
    if (now - it->second.arrivedMs <= kFreshStartSpanMs) {
      ++it;
      continue;
    }
    giveSlot(it->second.slot);
    it = freshStart_.erase(it);
  }
  // A repeated number keeps its first copy and returns the new slot, so only distinct numbers
  // count toward the 8 needed.
  if (!freshStart_.emplace(number, Entry{number, now, slot}).second) giveSlot(slot);
  if (freshStart_.size() < kFreshStartEvidence) return false;
  // What is left of the old stream waits for numbers that will never come.
  dropAll();
  // With deliveredExt_ at 0, keys equal the new numbers, and every evidence number (64 at most)
  // falls within the ring.
  deliveredExt_ = 0;
  lastDelivered_ = 0;
  gapSeenMs_ = -1;
  lastStoredMs_ = now;
  freshGuardUntilMs_ = now + kFreshStartGuardMs;
  // The head becomes the highest evidence number, and the rate is measured afresh from there.
  lastIncoming_ = freshStart_.rbegin()->first;
  headMs_ = now;
  rateFromMs_ = now;
  rateFromHead_ = lastIncoming_;
  ratePerS_ = 0;
  for (const Held& h : held_) giveSlot(h.slot);
  held_.clear();
  for (auto& [n, entry] : freshStart_) {
    if (ringCount_ + far_.size() < settings_.maxStored) {
      insert(n, entry.slot, entry.arrivedMs);
    } else {
      ++counters_.overflow;
      giveSlot(entry.slot);
    }
  }
  freshStart_.clear();
  return true;
}

ReorderBuffer::Due ReorderBuffer::deliverDue() {
  Due due;
  for (;;) {
    uint32_t slot = kNoSlot;
    const uint8_t* data = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With nothing stored there is nothing to deliver or wait for, and waitMs stays -1.
      if (ringCount_ + far_.size() == 0) return due;
      const uint64_t next = deliveredExt_ + 1;
      Entry& at = ring_[next & (ring_.size() - 1)];
      if (at.slot != kNoSlot) {
        // Taken out before the write: a copy arriving meanwhile is then refused as late.
        slot = at.slot;
        data = slotData(slot);  // the block stays where it is; the list of blocks may grow meanwhile
        at.slot = kNoSlot;
        --ringCount_;
        deliveredExt_ = next;
        ++lastDelivered_;
        ++counters_.delivered;
        anyDelivered_ = true;
        gapSeenMs_ = -1;
        // The next number may still have been in far_, so pullFar brings in what the ring now
        // reaches.
        pullFar();
      } else {
        const int64_t now = now_();
        // A full store skips at once instead of waiting, so that new packets can be stored again.
        const bool full = ringCount_ + far_.size() >= settings_.maxStored;
        // gapSeenMs_ is worked out once per gap, and kept until the next delivery or skip resets
        // it.
        if (gapSeenMs_ < 0 && !full) gapSeenMs_ = gapSeen(now);
        // When nothing counts yet, the caller asks again after waitMs_, with a floor of 1 ms so it
        // does not spin.
        if (!full && gapSeenMs_ < 0) {
          // Only numbers the stream has not reached yet, from links it does not trust yet.
          due.waitMs = std::max(waitMs_, 1);
          return due;
        }
        const int64_t waited = now - gapSeenMs_;
        if (waited < waitMs_ && !full) {
          due.waitMs = static_cast<int32_t>(waitMs_ - waited);
          return due;
        }
        // Example: with 99 delivered and a lowest stored key of 105, count is 5: numbers 100 to
        // 104 are skipped, and 104 becomes the last delivered.
        const uint64_t count = firstStored().key - next;
        due.skipped = Skip{lastDelivered_ + 1, static_cast<uint32_t>(count), lastIncoming_};
        counters_.skipped += count;
        deliveredExt_ += count;
        lastDelivered_ += static_cast<uint32_t>(count);
        anyDelivered_ = true;
        gapSeenMs_ = -1;
        pullFar();
        // A wait of 0 asks the caller to call again at once; delivery past the skip happens in
        // that next call.
        due.waitMs = 0;
        return due;
      }
    }
    // The write runs without the lock, so a slow receiver does not hold up onPacket; the slot is
    // returned only after the write.
    const bool written = write_(data, plb::kPayloadSize) != -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      giveSlot(slot);
    }
    // On failure the packet already counts as delivered and is not kept.
    if (!written) {
      due.writeFailed = true;
      return due;
    }
  }
}

size_t ReorderBuffer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count covers stored packets only; held packets and fresh-start evidence are let go but not
  // counted. lastDelivered_ and the head stay as they are.
  const size_t n = ringCount_ + far_.size();
  dropAll();
  for (const auto& [number, entry] : freshStart_) giveSlot(entry.slot);
  freshStart_.clear();
  for (const Held& h : held_) giveSlot(h.slot);
  held_.clear();
  return n;
}

size_t ReorderBuffer::stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ringCount_ + far_.size();
}

uint32_t ReorderBuffer::lastDelivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDelivered_;
}

uint32_t ReorderBuffer::lastIncoming() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastIncoming_;
}

size_t ReorderBuffer::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// A copy taken under the lock, so its fields agree with one another.
ReorderBuffer::Counters ReorderBuffer::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}
