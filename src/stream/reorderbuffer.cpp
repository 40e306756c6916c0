#include "stream/reorderbuffer.h"

#include <algorithm>
#include <chrono>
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
    : settings_(settings), write_(std::move(write)), sleep_(std::move(sleep)), now_(std::move(now)), stop_(stopFlag) {}

ReorderBuffer::Accepted ReorderBuffer::onPacket(uint32_t number, const uint8_t* payload, int32_t size) {
  if (size != plb::kPayloadSize) LOG("-- ERROR: --BAD PLB SZ:" + std::to_string(size));
  const int64_t now = now_();
  std::string freshLine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t ahead = distance(number, lastDelivered_);
    if (!anyAccepted_ && !anyDelivered_ && (ahead <= 0 || ahead > settings_.window)) {
      // A stream joined midway (its sender kept numbering while this side restarted): start at its
      // first packet rather than wait for numbers that went elsewhere.
      lastDelivered_ = number - 1;
      deliveredExt_ = number - 1;
      ahead = 1;
    }
    const uint32_t before = lastDelivered_;
    const bool plausible = ahead > 0 && ahead <= settings_.window;
    // Behind the stream, or (past 2^31) seemingly far ahead of it; never in a young stream, whose
    // copies over a backup link are small numbers too.
    const bool fresh = !plausible && number - 1 < kFreshStartNumbers && before - number >= kFreshStartBehind &&
                       now - lastStoredMs_ >= kFreshStartQuietMs;
    if (fresh && freshStartWith(number, fullPayload(payload, size), now)) {
      freshLine = "-- NUMBERS START AGAIN: the sender began a new stream; " + std::to_string(before) +
                  " was the last number of the old one";
    } else if (ahead > settings_.window || ahead < -static_cast<int64_t>(settings_.window) ||
               (plausible && now < freshGuardUntilMs_ && distance(number, lastIncoming_) > kFreshStartLead)) {
      // The last case: a straggler of the old stream, far ahead of the new one's numbers.
      ++counters_.implausible;
      return Accepted::Implausible;
    } else if (ahead <= 0) {
      ++counters_.late;
      return Accepted::Late;
    } else {
      uint64_t key = deliveredExt_ + static_cast<uint64_t>(ahead);
      if (packets_.count(key)) {
        ++counters_.duplicates;
        return Accepted::Duplicate;
      }
      if (packets_.size() >= settings_.maxStored) {
        ++counters_.overflow;
        return Accepted::Overflow;
      }
      packets_.emplace(key, Entry{fullPayload(payload, size), now});
      if (!anyAccepted_ || distance(number, lastIncoming_) > 0) lastIncoming_ = number;
      anyAccepted_ = true;
      lastStoredMs_ = now;
      freshStart_.clear();  // the stream goes on: small numbers behind it were stragglers
    }
  }
  if (!freshLine.empty()) LOG(freshLine);
  return Accepted::Stored;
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
      // Every stored number lies beyond the gap, so the gap was seen when the earliest of them came.
      if (gapSeenMs_ < 0) {
        gapSeenMs_ = now;
        for (const auto& [key, entry] : packets_) gapSeenMs_ = std::min(gapSeenMs_, entry.arrivedMs);
      }
      const int64_t waited = now - gapSeenMs_;
      if (waited < settings_.waitMs && packets_.size() < settings_.maxStored) {
        waitMs = static_cast<int32_t>(settings_.waitMs - waited);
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

ReorderBuffer::Counters ReorderBuffer::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}
