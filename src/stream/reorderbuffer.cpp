#include "stream/reorderbuffer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "stream/plbpacket.h"

namespace {
constexpr int32_t kPollMs = 2;

// Always a full payload: delivery writes 1316 bytes whatever arrived.
std::unique_ptr<uint8_t[]> fullPayload(const uint8_t* payload, int32_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[plb::kPayloadSize]());
  std::memcpy(copy.get(), payload, static_cast<size_t>(std::clamp(size, 0, plb::kPayloadSize)));
  return copy;
}
}  // namespace

int64_t ReorderBuffer::steadyNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ReorderBuffer::ReorderBuffer(Settings settings, WriteFn write, SleepFn sleep, NowFn now, std::atomic<bool>& stopFlag)
    : settings_(settings),
      write_(std::move(write)),
      sleep_(std::move(sleep)),
      now_(std::move(now)),
      stop_(stopFlag),
      waitMs_(settings.waitMs) {}

void ReorderBuffer::setWaitMs(int32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  waitMs_ = std::max<int32_t>(ms, 0);
}

int32_t ReorderBuffer::waitMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitMs_;
}

ReorderBuffer::Accepted ReorderBuffer::onPacket(uint32_t number, const uint8_t* payload, int32_t size, uint32_t link) {
  if (size != plb::kPayloadSize) LOG("-- ERROR: --BAD PLB SZ:" + std::to_string(size));
  const int64_t now = now_();
  std::string freshLine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = !anyAccepted_ && !anyDelivered_;
    int64_t ahead = distance(number, lastDelivered_);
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
    if (fresh && freshStartWith(number, fullPayload(payload, size), now)) {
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
      const int64_t lead = anyAccepted_ ? distance(number, lastIncoming_) : 0;
      // A link moves the head once trusted, or when none that is carries the stream any more.
      const bool leads = from.trusted || !othersCarry(link, now);
      bool jump = false;
      if (lead > reach(now)) {
        // Further on than the stream can have come: the stream's own link alone, or two links, say so.
        jump = (from.trusted && !othersCarry(link, now)) || confirmedJump(number, link, from.trusted);
        if (!jump) {
          if (held_.size() >= kMaxHeld) held_.erase(held_.begin());
          held_.push_back(Held{number, link, now, fullPayload(payload, size)});
          ++counters_.implausible;
          return Accepted::Implausible;
        }
      }
      const Accepted result = store(number, fullPayload(payload, size), now);
      if (result == Accepted::Overflow) {
        ++counters_.overflow;
        return result;
      }
      if (result == Accepted::Duplicate) ++counters_.duplicates;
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
      if (jump) {
        // What was held near it came before it: part of the same jump.
        for (auto it = held_.begin(); it != held_.end();) {
          if (std::abs(distance(it->number, number)) > kConfirmSpan) {
            ++it;
            continue;
          }
          if (store(it->number, std::move(it->payload), now) == Accepted::Stored &&
              distance(it->number, lastIncoming_) > 0)
            moveHead(it->number, now);
          it = held_.erase(it);
        }
      }
      releaseHeld(now);
      if (result == Accepted::Duplicate) return result;
      anyAccepted_ = true;
      lastStoredMs_ = now;
      freshStart_.clear();  // the stream goes on: small numbers behind it were stragglers
    }
  }
  if (!freshLine.empty()) LOG(freshLine);
  return Accepted::Stored;
}

void ReorderBuffer::linkGone(uint32_t link) {
  std::lock_guard<std::mutex> lock(mutex_);
  links_.erase(link);
  held_.erase(std::remove_if(held_.begin(), held_.end(), [link](const Held& h) { return h.link == link; }),
              held_.end());
}

ReorderBuffer::LinkState& ReorderBuffer::linkState(uint32_t link) {
  auto it = links_.find(link);
  if (it == links_.end()) {
    if (links_.size() >= kMaxLinks) {
      // Links the caller never said were gone: the one silent longest goes.
      auto oldest = std::min_element(links_.begin(), links_.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastMs < b.second.lastMs; });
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
  const uint64_t headKey = headAhead > 0 ? deliveredExt_ + static_cast<uint64_t>(headAhead) : 0;
  int64_t seen = -1;
  for (const auto& [key, entry] : packets_) {
    if (carried && key > headKey) break;
    seen = seen < 0 ? std::min(now, entry.arrivedMs) : std::min(seen, entry.arrivedMs);
  }
  return seen;
}

int64_t ReorderBuffer::reach(int64_t now) const {
  double rate = ratePerS_;
  const int64_t span = now - rateFromMs_;
  if (span >= kRateMinSpanMs)
    rate = std::max(rate, static_cast<double>(std::max<int64_t>(0, distance(lastIncoming_, rateFromHead_))) * 1000.0 /
                              static_cast<double>(span));
  const int64_t since = std::max<int64_t>(0, now - headMs_) + waitMs_;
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

ReorderBuffer::Accepted ReorderBuffer::store(uint32_t number, std::unique_ptr<uint8_t[]> payload, int64_t now) {
  const int64_t ahead = distance(number, lastDelivered_);
  if (ahead <= 0 || ahead > settings_.window) return Accepted::Late;
  const uint64_t key = deliveredExt_ + static_cast<uint64_t>(ahead);
  if (packets_.count(key)) return Accepted::Duplicate;
  if (packets_.size() >= settings_.maxStored) return Accepted::Overflow;
  packets_.emplace(key, Entry{std::move(payload), now});
  return Accepted::Stored;
}

void ReorderBuffer::releaseHeld(int64_t now) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (distance(it->number, lastDelivered_) <= 0 || now - it->arrivedMs > waitMs_ + kHeldExtraMs) {
      it = held_.erase(it);  // delivered or skipped meanwhile, or never confirmed
    } else if (distance(it->number, lastIncoming_) <= 0) {
      store(it->number, std::move(it->payload), now);  // the stream has come this far
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ReorderBuffer::confirmedJump(uint32_t number, uint32_t link, bool trusted) const {
  for (const Held& h : held_) {
    if (h.link == link || std::abs(distance(number, h.number)) > kConfirmSpan) continue;
    auto other = links_.find(h.link);
    if (trusted || (other != links_.end() && other->second.trusted)) return true;
  }
  return false;
}

bool ReorderBuffer::freshStartWith(uint32_t number, std::unique_ptr<uint8_t[]> payload, int64_t now) {
  // A new stream's first packets come together; stragglers spread over a long silence do not.
  for (auto it = freshStart_.begin(); it != freshStart_.end();)
    it = now - it->second.arrivedMs > kFreshStartSpanMs ? freshStart_.erase(it) : std::next(it);
  freshStart_.emplace(number, Entry{std::move(payload), now});
  if (freshStart_.size() < kFreshStartEvidence) return false;
  // What is left of the old stream waits for numbers that will never come.
  packets_.clear();
  deliveredExt_ = 0;
  lastDelivered_ = 0;
  gapSeenMs_ = -1;
  lastStoredMs_ = now;
  freshGuardUntilMs_ = now + kFreshStartGuardMs;
  lastIncoming_ = freshStart_.rbegin()->first;
  headMs_ = now;
  rateFromMs_ = now;
  rateFromHead_ = lastIncoming_;
  ratePerS_ = 0;
  held_.clear();
  for (auto& [n, entry] : freshStart_) {
    if (packets_.size() < settings_.maxStored)
      packets_.emplace(n, std::move(entry));
    else
      ++counters_.overflow;
  }
  freshStart_.clear();
  return true;
}

ReorderBuffer::Step ReorderBuffer::step(int32_t& waitMs) {
  std::unique_ptr<uint8_t[]> payload;
  std::string skipLine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packets_.empty()) return Step::Empty;
    auto first = packets_.begin();
    const uint64_t next = deliveredExt_ + 1;
    if (first->first == next) {
      // Taken out before the write: a copy arriving meanwhile is then refused as late.
      payload = std::move(first->second.payload);
      packets_.erase(first);
      deliveredExt_ = next;
      ++lastDelivered_;
      ++counters_.delivered;
      anyDelivered_ = true;
      gapSeenMs_ = -1;
    } else {
      const int64_t now = now_();
      const bool full = packets_.size() >= settings_.maxStored;
      if (gapSeenMs_ < 0 && !full) gapSeenMs_ = gapSeen(now);
      if (!full && gapSeenMs_ < 0) {
        // Only numbers the stream has not reached yet, from links it does not trust yet.
        waitMs = std::max(waitMs_, 1);
        return Step::Waiting;
      }
      const int64_t waited = now - gapSeenMs_;
      if (waited < waitMs_ && !full) {
        waitMs = static_cast<int32_t>(waitMs_ - waited);
        return Step::Waiting;
      }
      const uint64_t count = first->first - next;
      const uint32_t from = lastDelivered_ + 1;
      const uint32_t to = lastDelivered_ + static_cast<uint32_t>(count);
      skipLine = "-- SKIP NUMBER: " + std::to_string(from) +
                 (count > 1 ? "-" + std::to_string(to) + " (" + std::to_string(count) + " numbers)" : "") +
                 " last incoming: " + std::to_string(lastIncoming_);
      counters_.skipped += count;
      deliveredExt_ = first->first - 1;
      lastDelivered_ = to;
      anyDelivered_ = true;
      gapSeenMs_ = -1;
    }
  }
  if (!payload) {
    LOG(skipLine);
    return Step::Skipped;
  }
  if (write_(payload.get(), plb::kPayloadSize) == -1) {
    LOG("OUT ERROR: left is closed. Shutdown group.");
    stop_ = true;
  }
  return Step::Wrote;
}

void ReorderBuffer::deliverStep() {
  int32_t waitMs = 0;
  Step s = step(waitMs);
  if (s == Step::Waiting) sleep_(std::min(kPollMs, waitMs));
  if (s == Step::Empty) sleep_(settings_.idleSleepMs);
}

int32_t ReorderBuffer::deliverDue() {
  int32_t waitMs = 0;
  while (!stop_) {
    Step s = step(waitMs);
    if (s == Step::Waiting) return waitMs;
    if (s == Step::Empty) return -1;
  }
  return -1;
}

size_t ReorderBuffer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = packets_.size();
  packets_.clear();
  freshStart_.clear();
  held_.clear();
  return n;
}

size_t ReorderBuffer::stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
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

ReorderBuffer::Counters ReorderBuffer::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}
