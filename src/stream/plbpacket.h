#pragma once
#include <cstdint>
#include <cstring>

// The numbered packet the bonded links carry: a 12-byte little-endian header
// (number, then a 64-bit send time that is not 8-aligned) and a 1316-byte payload.
namespace plb {

constexpr int32_t kHeaderSize = 12;
constexpr int32_t kPayloadSize = 1316;
constexpr int32_t kPacketSize = kHeaderSize + kPayloadSize;  // 1328
constexpr int32_t kPacketsPerChunk = 8;
constexpr int32_t kChunkSize = kPacketSize * kPacketsPerChunk;  // 10624
// The segment size the agent's link sockets announce.
constexpr int32_t kLinkMss = 1052;

inline void writeHeader(uint8_t* out, uint32_t number, int64_t sendTimeMs) {
  uint64_t time = static_cast<uint64_t>(sendTimeMs);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(number >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(time >> (8 * i));
}

inline uint32_t readNumber(const uint8_t* packet) {
  return static_cast<uint32_t>(packet[0]) | static_cast<uint32_t>(packet[1]) << 8 |
         static_cast<uint32_t>(packet[2]) << 16 | static_cast<uint32_t>(packet[3]) << 24;
}

inline int64_t readSendTime(const uint8_t* packet) {
  uint64_t time = 0;
  for (int i = 7; i >= 0; --i) time = time << 8 | packet[4 + i];
  return static_cast<int64_t>(time);
}

inline const uint8_t* payloadOf(const uint8_t* packet) { return packet + kHeaderSize; }

}  // namespace plb
