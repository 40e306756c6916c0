#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "stream/plbpacket.h"

// Eight consecutive packets.
using Chunk = std::array<uint8_t, plb::kChunkSize>;
using ChunkPtr = std::unique_ptr<Chunk>;

// Copies of the last chunks one link was given, oldest first. Touched only by the sending
// thread of the link's level, so it has no lock of its own.
class SentHistory {
 public:
  static constexpr size_t kKeep = 300;

  // Keeps a copy of `chunk`, dropping the oldest beyond kKeep.
  void remember(const Chunk& chunk);
  size_t size() const { return chunks_.size(); }

 private:
  friend class ChunkQueues;
  std::deque<ChunkPtr> chunks_;
};

// The chunk queues of one sending group, one per backup level, each with its own lock.
class ChunkQueues {
 public:
  static constexpr int kMaxLevels = 10;

  explicit ChunkQueues(int levels);
  int levels() const { return levels_; }

  // The chunk at the back of every level's queue: the first level gets it, the others copies.
  void push(ChunkPtr chunk);
  // The front chunk of a level, or nullptr when its queue is empty.
  ChunkPtr take(int level);
  // Puts a failed link's history back at the front of its level, in sending order; logs the count.
  size_t requeue(int level, SentHistory& history);
  // Throws away every queue whose backlog exceeds `limitBytes`, with a line per level.
  void dropOverLimit(int64_t limitBytes);
  size_t size(int level) const;

 private:
  struct Level {
    mutable std::mutex mutex;
    std::deque<ChunkPtr> chunks;  // guarded by mutex
  };
  const int levels_;
  std::array<Level, kMaxLevels> queues_;
};
