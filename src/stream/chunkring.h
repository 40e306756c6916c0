#pragma once
#include <cstdint>
#include <memory>

// A fixed byte ring that hands out whole chunks of a fixed size. Written and read by one
// thread only. When more bytes are pending than it holds, it empties itself (a gap in the stream).
class ChunkRing {
 public:
  ChunkRing(int32_t chunkSize, int32_t chunkCount);

  // Appends n bytes, 0 <= n <= capacity.
  void write(const uint8_t* data, int32_t n);
  // One whole chunk inside the ring, valid until the next write; nullptr when none is pending.
  const uint8_t* take();

  // Copies out the bytes pending short of a whole chunk (fewer than chunkSize) and empties the ring.
  int32_t drainPartial(uint8_t* out);

  int32_t chunkSize() const { return chunkSize_; }
  int32_t capacity() const { return capacity_; }
  int32_t pending() const { return pending_; }

 private:
  const int32_t chunkSize_;
  const int32_t capacity_;
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t readPos_ = 0;
  int32_t writePos_ = 0;
  int32_t pending_ = 0;
};
