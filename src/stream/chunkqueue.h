#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "stream/plbpacket.h"

// Eight consecutive packets.
using Chunk = std::array<uint8_t, plb::kChunkSize>;
// A queued chunk is never written again, so every level and every link's history shares one
// buffer instead of holding copies.
using ChunkPtr = std::shared_ptr<const Chunk>;

// The last chunks one link was given, oldest first. Touched only by the sending thread of the
// link's level, so it has no lock of its own.
class SentHistory {
 public:
  static constexpr size_t kKeep = 300;

  // Keeps `chunk` (shared, not copied), dropping the oldest beyond kKeep.
  void remember(ChunkPtr chunk);
  // Keeps a copy of `chunk`.
  void remember(const Chunk& chunk) { remember(std::make_shared<const Chunk>(chunk)); }
  size_t size() const { return chunks_.size(); }
  void clear() { chunks_.clear(); }

 private:
  friend class ChunkQueues;
  std::deque<ChunkPtr> chunks_;
};

// A chunk waiting in a level's queue; `resend` marks one that a failed link had in flight.
struct QueuedChunk {
  ChunkPtr chunk;
  bool resend = false;
  explicit operator bool() const { return chunk != nullptr; }
};

// The chunk queues of one sending group, one per backup level, each with its own lock.
class ChunkQueues {
 public:
  static constexpr int kMaxLevels = 10;

  explicit ChunkQueues(int levels);
  int levels() const { return levels_; }

  // The chunk at the back of every level's queue, one buffer shared by all levels.
  void push(ChunkPtr chunk);
  // The front chunk of a level, or nullptr when its queue is empty.
  ChunkPtr take(int level) { return takeEntry(level).chunk; }
  QueuedChunk takeEntry(int level);
  // Puts a chunk taken from the front back there.
  void putBack(int level, QueuedChunk entry);
  // Puts the newest `count` chunks of a failed link's history (all of them by default) back at
  // the front of its level, in sending order and marked as resends; logs the count. The history
  // is left empty.
  size_t requeue(int level, SentHistory& history, size_t count = SIZE_MAX);
  // Throws away every queue whose backlog exceeds `limitBytes`, with a line per level.
  void dropOverLimit(int64_t limitBytes);
  size_t size(int level) const;
  // Waits until the level's queue holds something or `timeout` passes.
  void waitForChunk(int level, std::chrono::milliseconds timeout);

 private:
  struct Level {
    mutable std::mutex mutex;
    std::condition_variable filled;
    std::deque<QueuedChunk> chunks;  // guarded by mutex
  };
  const int levels_;
  std::array<Level, kMaxLevels> queues_;
};
