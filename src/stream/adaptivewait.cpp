#include "stream/adaptivewait.h"

#include <algorithm>

namespace {

// Fill times kept at most, however busy the window.
constexpr size_t kMaxFills = 4096;

}  // namespace

AdaptiveWait::AdaptiveWait(Params p) : p_(p), open_(p.maxGap) {
  p_.ceilingMs = std::max(p_.ceilingMs, p_.floorMs);
  wait_ = std::clamp(p_.startMs, p_.floorMs, p_.ceilingMs);
}

void AdaptiveWait::arrived(uint32_t number, int64_t nowMs) {
  const int64_t ahead = static_cast<int32_t>(number - head_);
  if (!started_) firstMs_ = nowMs;
  if (!computed_) {
    // The wait comes down from when the stream began.
    computed_ = true;
    computedMs_ = nowMs;
  }
  if (!started_ || ahead > static_cast<int64_t>(p_.maxGap) || -ahead > static_cast<int64_t>(p_.maxGap)) {
    // The first number, or a jump no gap of ours spans (a new stream): counting starts here.
    for (Open& o : open_) o = Open{};
    started_ = true;
    head_ = number;
    open_[number % open_.size()] = {number, -1, nowMs};
    return;
  }
  if (ahead > 0) {
    for (uint32_t n = head_ + 1; n != number; ++n) open_[n % open_.size()] = {n, nowMs, -1};
    head_ = number;
    open_[number % open_.size()] = {number, -1, nowMs};
    return;
  }
  Open& o = open_[number % open_.size()];
  if (o.number != number) return;  // long forgotten
  if (o.arrivedMs >= 0) {
    // A later copy: how far behind the first its link was.
    note(nowMs, nowMs - o.arrivedMs);
    o.arrivedMs = INT64_MAX / 2;  // a third copy says no more
    return;
  }
  if (o.openedMs < 0) return;
  note(nowMs, nowMs - o.openedMs);
  o.openedMs = -1;
  o.arrivedMs = nowMs;
}

void AdaptiveWait::note(int64_t nowMs, int64_t fillMs) {
  if (fillMs < 0) return;
  fills_.push_back({nowMs, fillMs});
  if (fills_.size() > kMaxFills) fills_.pop_front();
}

int32_t AdaptiveWait::waitMs(int64_t nowMs) {
  if (!computed_ || nowMs - computedMs_ >= p_.recomputeMs) recompute(nowMs);
  return wait_;
}

void AdaptiveWait::recompute(int64_t nowMs) {
  const int64_t elapsedMs = computed_ ? std::clamp<int64_t>(nowMs - computedMs_, 0, 60000) : 0;
  computed_ = true;
  computedMs_ = nowMs;
  while (!fills_.empty() && nowMs - fills_.front().ms > p_.windowMs) fills_.pop_front();
  int64_t wait = p_.floorMs;
  if (!fills_.empty()) {
    std::vector<int64_t> times;
    times.reserve(fills_.size());
    for (const Fill& f : fills_) times.push_back(f.fillMs);
    const size_t at = static_cast<size_t>(p_.quantile * static_cast<double>(times.size() - 1) + 0.5);
    std::nth_element(times.begin(), times.begin() + static_cast<long>(at), times.end());
    const int64_t q = times[at];
    wait = q + q / 4 + p_.marginMs;
  }
  const bool learning = !started_ || nowMs - firstMs_ < p_.learnMs;
  if (learning) wait = std::max<int64_t>(wait, p_.startMs);
  wait = std::clamp<int64_t>(wait, p_.floorMs, p_.ceilingMs);
  if (wait < wait_) wait = std::max<int64_t>(wait, wait_ - std::min<int64_t>(wait_, elapsedMs * p_.fallPerS / 1000));
  wait_ = static_cast<int32_t>(wait);
}
