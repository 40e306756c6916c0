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

// The bytes of a chunk's packets (a flushed chunk may hold fewer than eight).
int32_t chunkBytes(const Chunk& chunk);

// What one link was given, oldest first: chunks, and the probes that test an idle link with a
// copy of one packet of a chunk another link carries. Touched only by the sending thread of the
// link's level, so it has no lock of its own.
class SentHistory {
 public:
  static constexpr size_t kKeep = 300;

  struct Entry {
    ChunkPtr chunk;
    int32_t bytes = 0;
    bool probe = false;    // a copy of one packet: the chunk itself went elsewhere
    bool rescued = false;  // a copy went out over another link
    bool copy = false;     // the copy of a chunk stuck on another link: not copied again
  };

  // Keeps `chunk` (shared, not copied), dropping the oldest beyond kKeep.
  void remember(ChunkPtr chunk, int32_t bytes, bool probe = false);
  void remember(ChunkPtr chunk) {
    int32_t bytes = chunkBytes(*chunk);
    remember(std::move(chunk), bytes);
  }
  // Keeps a copy of `chunk`.
  void remember(const Chunk& chunk) { remember(std::make_shared<const Chunk>(chunk)); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  Entry& operator[](size_t i) { return entries_[i]; }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  // The first entry not yet acknowledged when the link holds `heldBytes` of what it was given.
  size_t firstUnacknowledged(int64_t heldBytes) const;
  // The copy of a rescued `chunk` did not go out: the link's own is its only one again, and a
  // resend of the link's chunks must include it. False when the history no longer holds it.
  bool copyNotSent(const Chunk* chunk);

 private:
  friend class ChunkQueues;
  std::deque<Entry> entries_;
};

// A chunk waiting in a level's queue; `resend` marks one that a failed link had in flight,
// `avoid` the link a rescued copy must not go to (the one it is stuck on).
struct QueuedChunk {
  ChunkPtr chunk;
  bool resend = false;
  const void* avoid = nullptr;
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
  // Puts the chunks of a failed link's history from entry `from` on (all of them by default) back
  // at the front of its level, in sending order and marked as resends; probes and chunks whose copy
  // went out stay out. Logs the count. The history is left empty.
  size_t requeue(int level, SentHistory& history, size_t from = 0);
  // Puts copies of the history's chunks [from, to) at the front of the level, in sending order,
  // to go out over another link than `avoid` while the link still holds them; marks them rescued.
  size_t rescue(int level, SentHistory& history, size_t from, size_t to, const void* avoid);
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
  Level& at(int level) { return queues_[static_cast<size_t>(level)]; }
  const Level& at(int level) const { return queues_[static_cast<size_t>(level)]; }
};
