#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct TrafficRecord {
  uint64_t outBytes = 0;
  uint64_t prevOutBytes = 0;
  int32_t outKbs = 0;
  std::vector<int32_t> outHistory;  // oldest first, at most 10
  uint64_t inBytes = 0;
  uint64_t prevInBytes = 0;
  int32_t inKbs = 0;
  std::vector<int32_t> inHistory;
};

using TrafficMap = std::unordered_map<std::string, TrafficRecord>;

// Per-interface byte totals turned into kbit/s histories by a periodic pass.
class TrafficStats {
 public:
  static constexpr size_t kHistory = 10;

  void add(const std::string& name, uint64_t bytes, bool outgoing);
  // Starts a pass at `nowNs` (steady clock): returns whole seconds since the previous one.
  int64_t beginPass(int64_t nowNs);
  // Turns the totals the links reported since the last pass into rates over `seconds`.
  void computeRates(int64_t seconds);
  TrafficMap snapshot() const;

  // The rate of one interval: bytes*8/(seconds*1024), or INT32_MIN when it does not fit.
  static int32_t rateKbs(uint64_t deltaBytes, int64_t seconds);

 private:
  mutable std::mutex mutex_;
  TrafficMap records_;      // guarded by mutex_
  int64_t lastPassNs_ = 0;  // guarded by mutex_
};
