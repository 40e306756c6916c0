/*
 * Gathers incoming bytes in a fixed ring and hands them out as whole chunks in place, wrapping
 * writes at the end.
 */
#include "stream/chunkring.h"

#include <cstring>

ChunkRing::ChunkRing(int32_t chunkSize, int32_t chunkCount)
    : chunkSize_(chunkSize),
      capacity_(chunkSize * chunkCount),
      buffer_(std::make_unique<uint8_t[]>(static_cast<size_t>(capacity_))) {}

void ChunkRing::write(const uint8_t* data, int32_t n) {
  if (writePos_ + n <= capacity_) {
    std::memcpy(buffer_.get() + writePos_, data, static_cast<size_t>(n));
    writePos_ += n;
  } else {
    int32_t first = capacity_ - writePos_;
    std::memcpy(buffer_.get() + writePos_, data, static_cast<size_t>(first));
    std::memcpy(buffer_.get(), data + first, static_cast<size_t>(n - first));
    writePos_ = n - first;
  }
  pending_ += n;
  // Overflow drops everything pending, the new bytes included: with capacity 8 and 6 pending, a
  // write of 4 empties the ring.
  if (pending_ > capacity_) readPos_ = writePos_ = pending_ = 0;
}

const uint8_t* ChunkRing::take() {
  if (pending_ < chunkSize_) return nullptr;
  pending_ -= chunkSize_;
  const uint8_t* chunk = buffer_.get() + readPos_;
  // readPos_ stays a multiple of chunkSize, and so does capacity_, so a chunk never straddles the
  // end.
  readPos_ = (readPos_ + chunkSize_) % capacity_;
  return chunk;
}

int32_t ChunkRing::drainPartial(uint8_t* out) {
  int32_t n = pending_ < chunkSize_ ? pending_ : 0;
  for (int32_t i = 0; i < n; ++i) out[i] = buffer_[static_cast<size_t>((readPos_ + i) % capacity_)];
  readPos_ = writePos_ = pending_ = 0;
  return n;
}
