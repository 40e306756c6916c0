/*
 * Holds a sending group's chunk queues, one per backup level, and each link's history of what it
 * was given. push puts one shared buffer into every level; requeue returns a failed link's history
 * to the front as resends, and rescue puts copies there for another link while the stuck one still
 * holds them.
 */
#include "stream/chunkqueue.h"

#include <algorithm>

#include "core/log.h"

int32_t chunkBytes(const Chunk& chunk) {
  int32_t bytes = 0;
  while (bytes < plb::kChunkSize && plb::readNumber(chunk.data() + bytes) != 0) bytes += plb::kPacketSize;
  return bytes;
}

void SentHistory::remember(ChunkPtr chunk, int32_t bytes, bool probe) {
  entries_.push_back({std::move(chunk), bytes, probe, false, false});
  if (entries_.size() > kKeep) entries_.pop_front();
}

size_t SentHistory::firstUnacknowledged(int64_t heldBytes) const {
  size_t i = entries_.size();
  // Sums sizes from the newest back: sizes 100, 100, 100 with 150 held stop at index 1, leaving
  // the last two unacknowledged.
  for (int64_t covered = 0; i > 0 && covered < heldBytes; --i) covered += entries_[i - 1].bytes;
  return i;
}

bool SentHistory::copyNotSent(const Chunk* chunk) {
  for (size_t i = entries_.size(); i > 0; --i) {
    Entry& e = entries_[i - 1];
    // Only the chunk's own entry loses its rescued mark, so requeue will put it back.
    if (e.chunk.get() != chunk || e.probe) continue;
    e.rescued = false;
    return true;
  }
  return false;
}

ChunkQueues::ChunkQueues(int levels) : levels_(levels < 1 ? 1 : levels > kMaxLevels ? kMaxLevels : levels) {}

void ChunkQueues::push(ChunkPtr chunk) {
  // Higher levels copy the shared pointer; level 0, filled last, takes it by move. Waiters are
  // woken after the lock is released.
  for (int i = levels_ - 1; i >= 0; --i) {
    {
      std::lock_guard<std::mutex> lock(at(i).mutex);
      at(i).chunks.push_back({i == 0 ? std::move(chunk) : chunk, false});
    }
    at(i).filled.notify_one();
  }
}

QueuedChunk ChunkQueues::takeEntry(int level) {
  std::lock_guard<std::mutex> lock(at(level).mutex);
  auto& q = at(level).chunks;
  if (q.empty()) return {};
  QueuedChunk entry = std::move(q.front());
  q.pop_front();
  return entry;
}

void ChunkQueues::putBack(int level, QueuedChunk entry) {
  std::lock_guard<std::mutex> lock(at(level).mutex);
  at(level).chunks.push_front(std::move(entry));
}

size_t ChunkQueues::requeue(int level, SentHistory& history, size_t from) {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(at(level).mutex);
    auto& q = at(level).chunks;
    auto& entries = history.entries_;
    // Newest first to the front leaves them at the head in the order they were sent.
    for (size_t k = entries.size(); k > from; --k) {
      SentHistory::Entry& e = entries[k - 1];
      if (e.probe || e.rescued) continue;
      q.push_front({std::move(e.chunk), true, nullptr});
      ++count;
    }
    entries.clear();
  }
  LOG("-- emergencySafeDataFromSender " + std::to_string(level) + " cnt: " + std::to_string(count));
  return count;
}

size_t ChunkQueues::rescue(int level, SentHistory& history, size_t from, size_t to, const void* avoid) {
  size_t count = 0;
  std::lock_guard<std::mutex> lock(at(level).mutex);
  auto& q = at(level).chunks;
  auto& entries = history.entries_;
  // Newest first into the front leaves the copies in sending order; entries already copied, or
  // themselves copies, are skipped.
  for (size_t k = std::min(to, entries.size()); k > from; --k) {
    SentHistory::Entry& e = entries[k - 1];
    if (e.probe || e.rescued || e.copy) continue;
    e.rescued = true;
    q.push_front({e.chunk, false, avoid});
    ++count;
  }
  return count;
}

void ChunkQueues::dropOverLimit(int64_t limitBytes) {
  for (int i = 0; i < levels_; ++i) {
    std::deque<QueuedChunk> old;
    {
      std::lock_guard<std::mutex> lock(at(i).mutex);
      // Each entry counts as a full chunk here, however few bytes it holds.
      if (static_cast<int64_t>(at(i).chunks.size()) * plb::kChunkSize <= limitBytes) continue;
      old.swap(at(i).chunks);
    }
    LOG("-- auto reset queue " + std::to_string(i));
  }  // the old chunks are freed outside the lock
}

size_t ChunkQueues::size(int level) const {
  std::lock_guard<std::mutex> lock(at(level).mutex);
  return at(level).chunks.size();
}

void ChunkQueues::waitForChunk(int level, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(at(level).mutex);
  at(level).filled.wait_for(lock, timeout, [&] { return !at(level).chunks.empty(); });
}
