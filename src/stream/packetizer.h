#pragma once
#include <cstdint>

#include "stream/chunkqueue.h"
#include "stream/chunkring.h"

// The receive side of a sending group: cuts the incoming byte stream into numbered packets,
// packs eight to a chunk and queues each chunk on every backup level.
// Used by the group's receive thread only.
class Packetizer {
 public:
  static constexpr int32_t kStreamRingChunks = 3000;

  // `originNs`: the monotonic time the stream started; packet times count from it.
  Packetizer(ChunkQueues& queues, int64_t originNs);

  // One receive of n bytes (n <= 10000) at monotonic time `nowNs`. Every whole payload pending
  // afterwards becomes a packet, so no byte of the stream is lost whatever the receive size.
  void ingest(const uint8_t* data, int32_t n, int64_t nowNs);

  // At the end of the stream: queues the packets of the unfinished chunk. Its empty packet slots
  // carry number 0, which is never a packet's number, so senders stop there. An MPEG-TS tail
  // shorter than a payload is padded with null packets.
  void flush();

  uint32_t nextNumber() const { return counter_; }
  const ChunkRing& streamRing() const { return streamRing_; }

 private:
  void addPacket(const uint8_t* payload, int64_t sendTimeMs);

  ChunkQueues& queues_;
  ChunkRing streamRing_;
  // Packets are built straight into the next chunk; it goes to the queues once it holds eight.
  std::unique_ptr<Chunk> building_;
  int32_t packetsInChunk_ = 0;
  uint32_t counter_ = 1;
  int64_t lastSendTimeMs_ = 0;
  const int64_t originNs_;
};
