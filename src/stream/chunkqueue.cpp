#include "stream/chunkqueue.h"

#include <algorithm>

#include "core/log.h"

void SentHistory::remember(ChunkPtr chunk) {
  chunks_.push_back(std::move(chunk));
  if (chunks_.size() > kKeep) chunks_.pop_front();
}

ChunkQueues::ChunkQueues(int levels) : levels_(levels < 1 ? 1 : levels > kMaxLevels ? kMaxLevels : levels) {}

void ChunkQueues::push(ChunkPtr chunk) {
  for (int i = levels_ - 1; i >= 0; --i) {
    {
      std::lock_guard<std::mutex> lock(queues_[i].mutex);
      queues_[i].chunks.push_back({i == 0 ? std::move(chunk) : chunk, false});
    }
    queues_[i].filled.notify_one();
  }
}

QueuedChunk ChunkQueues::takeEntry(int level) {
  std::lock_guard<std::mutex> lock(queues_[level].mutex);
  auto& q = queues_[level].chunks;
  if (q.empty()) return {};
  QueuedChunk entry = std::move(q.front());
  q.pop_front();
  return entry;
}

void ChunkQueues::putBack(int level, QueuedChunk entry) {
  std::lock_guard<std::mutex> lock(queues_[level].mutex);
  queues_[level].chunks.push_front(std::move(entry));
}

size_t ChunkQueues::requeue(int level, SentHistory& history, size_t count) {
  {
    std::lock_guard<std::mutex> lock(queues_[level].mutex);
    auto& q = queues_[level].chunks;
    count = std::min(count, history.chunks_.size());
    // Newest first to the front leaves them at the head in the order they were sent.
    for (size_t k = 0; k < count; ++k) {
      q.push_front({std::move(history.chunks_.back()), true});
      history.chunks_.pop_back();
    }
    history.chunks_.clear();
  }
  LOG("-- emergencySafeDataFromSender " + std::to_string(level) + " cnt: " + std::to_string(count));
  return count;
}

void ChunkQueues::dropOverLimit(int64_t limitBytes) {
  for (int i = 0; i < levels_; ++i) {
    std::deque<QueuedChunk> old;
    {
      std::lock_guard<std::mutex> lock(queues_[i].mutex);
      if (static_cast<int64_t>(queues_[i].chunks.size()) * plb::kChunkSize <= limitBytes) continue;
      old.swap(queues_[i].chunks);
    }
    LOG("-- auto reset queue " + std::to_string(i));
  }  // the old chunks are freed outside the lock
}

size_t ChunkQueues::size(int level) const {
  std::lock_guard<std::mutex> lock(queues_[level].mutex);
  return queues_[level].chunks.size();
}

void ChunkQueues::waitForChunk(int level, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(queues_[level].mutex);
  queues_[level].filled.wait_for(lock, timeout, [&] { return !queues_[level].chunks.empty(); });
}
