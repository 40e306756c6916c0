#include "stream/packetizer.h"

#include <cstring>

Packetizer::Packetizer(ChunkQueues& queues, int64_t originNs)
    : queues_(queues), streamRing_(plb::kPayloadSize, kStreamRingChunks), originNs_(originNs) {}

void Packetizer::ingest(const uint8_t* data, int32_t n, int64_t nowNs) {
  const int64_t sendTimeMs = (nowNs - originNs_) / 1000000;
  lastSendTimeMs_ = sendTimeMs;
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
  // The stream's last bytes fill no whole payload. An MPEG-TS stream (whole 188-byte packets from
  // a sync byte) is completed with TS null packets, which every demuxer skips; anything else has
  // no way to say where its payload ends, and its last bytes are dropped.
  constexpr int32_t kTsPacket = 188;
  uint8_t tail[plb::kPayloadSize];
  int32_t n = streamRing_.drainPartial(tail);
  if (n > 0 && n % kTsPacket == 0 && tail[0] == 0x47) {
    for (int32_t at = n; at < plb::kPayloadSize; at += kTsPacket) {
      uint8_t* null = tail + at;
      std::memset(null, 0xFF, kTsPacket);
      null[0] = 0x47;
      null[1] = 0x1F;  // PID 0x1FFF
      null[2] = 0xFF;
      null[3] = 0x10;  // payload only, continuity 0
    }
    addPacket(tail, lastSendTimeMs_);
  }
  if (packetsInChunk_ == 0) return;
  for (int32_t k = packetsInChunk_; k < plb::kPacketsPerChunk; ++k)
    plb::writeHeader(building_->data() + k * plb::kPacketSize, 0, 0);
  queues_.push(std::move(building_));
  packetsInChunk_ = 0;
}
