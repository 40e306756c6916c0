#pragma once
#include <chrono>
#include <cstdint>

// Monotonic milliseconds: the clock both the agent and the endpoint measure waits, rates and ages
// with. Parts that decide by time take a function returning this, so tests can pass their own.
inline int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
