/*
 * Accumulates per-interface byte counts from add(). A periodic pass of beginPass() then
 * computeRates() turns them into kbit/s figures and rolling histories. One mutex guards the
 * records and the pass time, and snapshot() returns a copy.
 */
#include "core/trafficstats.h"

#include <cmath>
#include <limits>

void TrafficStats::add(const std::string& name, uint64_t bytes, bool outgoing) {
  std::lock_guard<std::mutex> lock(mutex_);
  TrafficRecord& r = records_[name];
  (outgoing ? r.outBytes : r.inBytes) += bytes;
}

// Worked: 128000 bytes over 1 s gives 128000*8/1024 = 1000. Zero seconds divides by zero, and that
// non-finite result comes back as INT32_MIN, as does any rate of 2^31 or more.
int32_t TrafficStats::rateKbs(uint64_t deltaBytes, int64_t seconds) {
  // Single precision throughout, as the dashboard's figures have always been computed.
  float d = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(seconds) << 10));
  float rate = static_cast<float>(deltaBytes) * 8.0f / d;
  if (!std::isfinite(rate) || rate >= 2147483648.0f || rate < -2147483648.0f)
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rate);
}

namespace {
// An INT32_MIN rate is stored in kbs but kept out of the history. The history drops its oldest
// entry once it holds more than kHistory.
void updateHalf(uint64_t& bytes, uint64_t& prev, int32_t& kbs, std::vector<int32_t>& history, int64_t seconds) {
  kbs = TrafficStats::rateKbs(bytes - prev, seconds);  // unsigned: wraps when the total fell
  prev = bytes;
  bytes = 0;
  if (kbs >= 0) {
    history.push_back(kbs);
    if (history.size() > TrafficStats::kHistory) history.erase(history.begin());
  }
}
}  // namespace

int64_t TrafficStats::beginPass(int64_t nowNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Truncates to whole seconds: 2.9 s since the last pass gives 2.
  int64_t seconds = (nowNs - lastPassNs_) / 1000000000;
  lastPassNs_ = nowNs;
  return seconds;
}

void TrafficStats::computeRates(int64_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, r] : records_) {
    updateHalf(r.outBytes, r.prevOutBytes, r.outKbs, r.outHistory, seconds);
    updateHalf(r.inBytes, r.prevInBytes, r.inKbs, r.inHistory, seconds);
  }
}

TrafficMap TrafficStats::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}
