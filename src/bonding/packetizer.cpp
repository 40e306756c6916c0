#include "bonding/packetizer.h"

#include <cstring>

Packetizer::Packetizer(ChunkQueues& queues, int64_t originNs)
    : queues_(queues), streamRing_(plb::kPayloadSize, kStreamRingChunks), originNs_(originNs) {}

void Packetizer::ingest(const uint8_t* data, int32_t n, int64_t nowNs) {
  const int64_t sendTimeMs = (nowNs - originNs_) / 1000000;
  int32_t used = 0;
  // While nothing is pending, whole payloads are packed straight from the receive buffer,
  // saving a pass through the ring; only the rest waits there for the next receive.
  if (streamRing_.pending() == 0)
    for (; n - used >= plb::kPayloadSize; used += plb::kPayloadSize) addPacket(data + used, sendTimeMs);
  streamRing_.write(data + used, n - used);
  while (const uint8_t* payload = streamRing_.take()) addPacket(payload, sendTimeMs);
}

void Packetizer::addPacket(const uint8_t* payload, int64_t sendTimeMs) {
  if (!building_) building_.reset(new Chunk);
  uint8_t* packet = building_->data() + packetsInChunk_ * plb::kPacketSize;
  plb::writeHeader(packet, counter_++, sendTimeMs);
  std::memcpy(packet + plb::kHeaderSize, payload, plb::kPayloadSize);
  if (++packetsInChunk_ == plb::kPacketsPerChunk) {
    queues_.push(std::move(building_));
    packetsInChunk_ = 0;
  }
}

void Packetizer::flush() {
  if (packetsInChunk_ == 0) return;
  for (int32_t k = packetsInChunk_; k < plb::kPacketsPerChunk; ++k)
    plb::writeHeader(building_->data() + k * plb::kPacketSize, 0, 0);
  queues_.push(std::move(building_));
  packetsInChunk_ = 0;
}
