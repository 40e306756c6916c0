// libFuzzer harness: arbitrary bytes and numbers into the chunk ring and the reorder buffer,
// through their public calls only, within the calls' stated limits.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream/chunkring.h"
#include "stream/plbpacket.h"
#include "stream/reorderbuffer.h"

namespace {
struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool empty() const { return pos >= size; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && pos < size; ++i) v = (v << 8) | data[pos++];
    return v;
  }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  // Chunk ring: a small geometry, then writes of up to its capacity and takes.
  ChunkRing ring(1 + in.u8() % 64, 1 + in.u8() % 16);
  std::vector<uint8_t> bytes(static_cast<size_t>(ring.capacity()), 0x5a);
  std::vector<uint8_t> partial(static_cast<size_t>(ring.chunkSize()));
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    uint8_t op = in.u8();
    if (op % 3 == 0) {
      ring.write(bytes.data(), static_cast<int32_t>(in.u32() % (static_cast<uint32_t>(ring.capacity()) + 1)));
    } else if (op % 3 == 1) {
      const uint8_t* chunk = ring.take();
      if (chunk && chunk[0] != 0x5a) __builtin_trap();
    } else if (ring.drainPartial(partial.data()) >= ring.chunkSize()) {
      __builtin_trap();
    }
    if (ring.pending() < 0 || ring.pending() > ring.capacity()) __builtin_trap();
  }

  // Reorder buffer: packets with any numbers and sizes, delivery steps in virtual time.
  int64_t delivered = 0;
  int64_t nowMs = 0;
  ReorderBuffer::Settings settings;
  settings.waitMs = in.u8();
  settings.maxStored = 1 + in.u8() % 64;
  ReorderBuffer reorder(
      settings,
      [&](const uint8_t*, int32_t length) {
        delivered += length;
        return length;
      },
      [&] { return nowMs; });
  uint8_t payload[plb::kPayloadSize];
  while (!in.empty()) {
    uint8_t op = in.u8();
    if (op & 1) {
      uint32_t number = in.u32();
      int32_t length = static_cast<int32_t>(in.u32());
      std::memset(payload, op, sizeof payload);
      reorder.onPacket(number, payload, length);
    } else {
      nowMs += in.u8();
      reorder.deliverDue();
    }
    if (reorder.stored() > settings.maxStored) __builtin_trap();
  }
  return 0;
}
