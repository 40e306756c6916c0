/*
 * Tests the PLB packet header encoding and ChunkRing, a byte ring that hands out only whole
 * chunks. Bytes go in through write() in any sizes. take() returns a pointer to the next complete
 * chunk, or nullptr if none is complete. pending() counts the bytes held. A write that would
 * exceed chunk size times chunk count empties the ring.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "stream/chunkring.h"
#include "stream/plbpacket.h"

namespace {

// Fills n bytes counting up from start, wrapping at 256; bytes(4, 1) gives 1, 2, 3, 4.
std::vector<uint8_t> bytes(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(PlbPacket, HeaderLayoutIsLittleEndianAndUnaligned) {
  uint8_t p[plb::kPacketSize] = {};
  plb::writeHeader(p, 0x04030201u, 0x0c0b0a0908070605ll);
  // Both values are written low byte first, so the number fills bytes 0–3 and the send time bytes
  // 4–11.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(p[i], i + 1) << "byte " << i;
  EXPECT_EQ(plb::readNumber(p), 0x04030201u);
  EXPECT_EQ(plb::readSendTime(p), 0x0c0b0a0908070605ll);
  EXPECT_EQ(plb::kChunkSize, 10624);
}

TEST(ChunkRing, WholeChunksOnly) {
  ChunkRing ring(4, 3);
  auto a = bytes(3, 1);
  ring.write(a.data(), 3);
  EXPECT_EQ(ring.take(), nullptr);
  auto b = bytes(2, 4);
  ring.write(b.data(), 2);
  const uint8_t* c = ring.take();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(c, c + 4), bytes(4, 1));
  // Five bytes were written and one chunk of four was taken, so one byte stays held.
  EXPECT_EQ(ring.pending(), 1);
}

TEST(ChunkRing, WriteAcrossTheEndIsSplitAndChunkWhole) {
  ChunkRing ring(4, 3);  // capacity 12
  std::vector<uint8_t> stream = bytes(40, 0);
  size_t in = 0;
  std::vector<uint8_t> out;
  // The sizes add up to 40 bytes, which is ten chunks. Taking after each write keeps the ring at
  // no more than 12 bytes held.
  for (int32_t n : {5, 7, 3, 6, 2, 9, 8}) {  // odd sizes, so writes straddle the end
    ring.write(stream.data() + in, n);
    in += static_cast<size_t>(n);
    while (const uint8_t* c = ring.take()) out.insert(out.end(), c, c + 4);
  }
  EXPECT_EQ(out, std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(out.size())));
  EXPECT_EQ(out.size(), 40u);
}

TEST(ChunkRing, EmptiesItselfWhenOverfull) {
  ChunkRing ring(4, 3);
  auto a = bytes(12, 0);
  ring.write(a.data(), 12);  // exactly full: kept
  EXPECT_EQ(ring.pending(), 12);
  auto b = bytes(1, 99);
  // Thirteen bytes would exceed the capacity of 12.
  ring.write(b.data(), 1);  // one more: everything dropped, the new byte too
  EXPECT_EQ(ring.pending(), 0);
  EXPECT_EQ(ring.take(), nullptr);
  auto c = bytes(4, 50);
  ring.write(c.data(), 4);
  const uint8_t* chunk = ring.take();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(chunk, chunk + 4), c);
}

TEST(ChunkRing, PacketSplitOverTwoReceives) {
  ChunkRing ring(plb::kPacketSize, 10);
  auto packet = bytes(plb::kPacketSize, 7);
  ring.write(packet.data(), 1000);
  EXPECT_EQ(ring.take(), nullptr);
  ring.write(packet.data() + 1000, 328);
  const uint8_t* p = ring.take();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(p, p + plb::kPacketSize), packet);
}

}  // namespace
