/*
 * Tests that Packetizer turns received stream bytes into numbered, timed packets gathered into
 * chunks that ChunkQueues hands out per level, and that ChunkQueues requeues, rescues, limits and
 * clamps levels as the sending side needs. The unpack helper drains one level and splits each
 * chunk back into packet numbers, send times and payload bytes, so comparing payloads with the
 * generated stream shows whether any byte was lost or moved. SentHistory holds chunks a link has
 * sent; requeue and rescue move them back into a level. Logged lines are checked by capturing
 * stdout and counting matches.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream/chunkqueue.h"
#include "stream/packetizer.h"
#include "support/testutil.h"

namespace {

// A stream whose every byte is derived from its offset.
std::vector<uint8_t> streamBytes(size_t n) {
  std::vector<uint8_t> v(n);
  // The i / 251 term breaks the 256-byte period of i * 31, so a payload taken from the wrong
  // offset would not match.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return v;
}

struct Unpacked {
  std::vector<uint32_t> numbers;
  std::vector<int64_t> times;
  std::vector<uint8_t> payload;
};

Unpacked unpack(ChunkQueues& queues, int level) {
  Unpacked u;
  // take returns null once the level is empty, which ends the loop; every chunk is read as
  // kPacketsPerChunk packets of kPacketSize bytes.
  while (ChunkPtr c = queues.take(level)) {
    for (int k = 0; k < plb::kPacketsPerChunk; ++k) {
      const uint8_t* p = c->data() + k * plb::kPacketSize;
      u.numbers.push_back(plb::readNumber(p));
      u.times.push_back(plb::readSendTime(p));
      u.payload.insert(u.payload.end(), plb::payloadOf(p), plb::payloadOf(p) + plb::kPayloadSize);
    }
  }
  return u;
}

TEST(Packetizer, SixteenReceivesTwoLevels) {
  ChunkQueues queues(2);
  Packetizer packer(queues, 1'000'000'000);
  auto stream = streamBytes(16 * 1316);
  for (int i = 0; i < 16; ++i) packer.ingest(stream.data() + i * 1316, 1316, 1'000'000'000 + i * 2'500'000);
  // Sixteen receives of 1316 bytes fill sixteen packets, two full chunks, and each of the two
  // levels holds both.
  EXPECT_EQ(queues.size(0), 2u);
  EXPECT_EQ(queues.size(1), 2u);
  for (int level = 0; level < 2; ++level) {
    Unpacked u = unpack(queues, level);
    std::vector<uint32_t> expected(16);
    // Numbering starts at 1, so after sixteen packets the next number is 17.
    for (uint32_t n = 0; n < 16; ++n) expected[n] = n + 1;
    EXPECT_EQ(u.numbers, expected) << "level " << level;
    EXPECT_EQ(u.times[3], 7);  // 3 * 2.5 ms, truncated
    EXPECT_EQ(u.payload, stream) << "level " << level;
  }
  EXPECT_EQ(packer.nextNumber(), 17u);
}

TEST(Packetizer, NoByteLostWhateverTheReceiveSize) {
  for (int32_t size : {188, 1316, 1456, 10000}) {
    ChunkQueues queues(1);
    Packetizer packer(queues, 0);
    // Enough receives to have overflowed the stream ring many times over if payloads fell behind.
    const size_t total = static_cast<size_t>(plb::kChunkSize) * 600 / plb::kPacketSize * plb::kPayloadSize;
    auto stream = streamBytes(total);
    std::vector<uint8_t> got;
    for (size_t off = 0; off < total; off += static_cast<size_t>(size)) {
      int32_t n = static_cast<int32_t>(std::min(total - off, static_cast<size_t>(size)));
      packer.ingest(stream.data() + off, n, 0);
      Unpacked u = unpack(queues, 0);  // drain as the sending loop would
      got.insert(got.end(), u.payload.begin(), u.payload.end());
    }
    ASSERT_EQ(got.size(), total) << "receive size " << size;
    EXPECT_TRUE(got == stream) << "receive size " << size;
    // Only a remainder shorter than one payload may stay waiting in the ring.
    EXPECT_LT(packer.streamRing().pending(), plb::kPayloadSize) << "receive size " << size;
  }
}

TEST(Packetizer, SmallReceivesMakeAPacketPerSeven) {
  ChunkQueues queues(1);
  Packetizer packer(queues, 0);
  auto stream = streamBytes(188 * 14);
  for (int i = 0; i < 14; ++i) {
    packer.ingest(stream.data() + i * 188, 188, 0);
    // Seven 188-byte receives make one 1316-byte payload, so the number moves at receives 6 and
    // 13.
    EXPECT_EQ(packer.nextNumber(), 1u + static_cast<uint32_t>((i + 1) / 7)) << "receive " << i;
  }
}

// Every byte carries the tag, so the first byte tells which chunk came back.
std::unique_ptr<Chunk> chunkTagged(uint8_t tag) {
  std::unique_ptr<Chunk> c(new Chunk);
  c->fill(tag);
  return c;
}

// History goes ahead of what was already queued, keeps its sending order, is emptied, and each
// requeue logs its count even when it is 0.
TEST(ChunkQueues, RequeuePutsHistoryFirstInSendingOrder) {
  ChunkQueues queues(1);
  SentHistory history;
  for (uint8_t tag : {1, 2, 3}) history.remember(*chunkTagged(tag));
  for (uint8_t tag : {4, 5}) queues.push(chunkTagged(tag));
  testing::internal::CaptureStdout();
  EXPECT_EQ(queues.requeue(0, history), 3u);
  SentHistory empty;
  EXPECT_EQ(queues.requeue(0, empty), 0u);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "-- emergencySafeDataFromSender 0 cnt: 3"), 1);
  EXPECT_EQ(countLines(log, "-- emergencySafeDataFromSender 0 cnt: 0"), 1);
  EXPECT_EQ(history.size(), 0u);
  std::vector<int> order;
  while (ChunkPtr c = queues.take(0)) order.push_back((*c)[0]);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(ChunkQueues, AChunkStuckOnAFailingLinkIsResentUnlessItsCopyWentOut) {
  for (bool copyWentOut : {true, false}) {
    ChunkQueues queues(1);
    SentHistory slow;
    for (uint8_t tag : {1, 2, 3}) slow.remember(*chunkTagged(tag));
    // The rescue queues a copy of the remembered chunk tagged 2, and only that one.
    ASSERT_EQ(queues.rescue(0, slow, 1, 2, &slow), 1u);
    QueuedChunk copy = queues.takeEntry(0);
    ASSERT_EQ((*copy.chunk)[0], 2);
    if (!copyWentOut) {
      // Marking the copy as not sent makes the later requeue send the original again, giving 1, 2,
      // 3 instead of 1, 3.
      EXPECT_TRUE(slow.copyNotSent(copy.chunk.get()));
    }
    testing::internal::CaptureStdout();
    queues.requeue(0, slow);
    testing::internal::GetCapturedStdout();
    std::vector<int> resent;
    while (ChunkPtr c = queues.take(0)) resent.push_back((*c)[0]);
    EXPECT_EQ(resent, copyWentOut ? std::vector<int>({1, 3}) : std::vector<int>({1, 2, 3})) << copyWentOut;
    // Once the link gave its chunks back, a copy that could not go has nothing to fall back on.
    EXPECT_FALSE(slow.copyNotSent(copy.chunk.get()));
  }
}

TEST(ChunkQueues, ACopyIsNotCopiedAgainButIsResentWhenItsOwnLinkFails) {
  ChunkQueues queues(1);
  SentHistory fast;
  fast.remember(*chunkTagged(4));
  fast[0].copy = true;
  // An entry already marked as a copy is not rescued again, yet requeue still gives it back.
  EXPECT_EQ(queues.rescue(0, fast, 0, 1, &fast), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(queues.requeue(0, fast), 1u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ((*queues.take(0))[0], 4);
}

TEST(ChunkQueues, LevelsAndHistoriesShareOneBuffer) {
  ChunkQueues queues(3);
  queues.push(chunkTagged(7));
  ChunkPtr first = queues.take(0);
  SentHistory history;
  history.remember(first);
  queues.requeue(1, history);
  // Both levels hand out the very same chunk object: the one requeued from history on level 1 and
  // the one pushed on level 2.
  for (int level : {1, 2}) EXPECT_EQ(queues.take(level).get(), first.get()) << "level " << level;
  EXPECT_EQ((*first)[0], 7);
}

TEST(ChunkQueues, HistoryKeepsLast300) {
  SentHistory history;
  // With 301 remembered, the oldest (tag 0) is dropped, so tag 1 comes first.
  for (int i = 0; i < 301; ++i) history.remember(*chunkTagged(static_cast<uint8_t>(i)));
  EXPECT_EQ(history.size(), 300u);
  ChunkQueues queues(1);
  queues.requeue(0, history);
  EXPECT_EQ((*queues.take(0))[0], 1);  // chunk 0 was dropped
}

TEST(ChunkQueues, LimitDropsWholeQueueAbove) {
  struct Case {
    size_t chunks;
    bool dropped;
  };
  // The limit lies between 986 and 987 chunks; in the 987 row level 1 holds 986 and is kept, so
  // each level is judged on its own.
  const Case cases[] = {{986, false}, {987, true}, {0, false}};
  for (const auto& c : cases) {
    ChunkQueues queues(2);
    for (size_t i = 0; i < c.chunks; ++i) queues.push(std::make_unique<Chunk>());
    queues.take(1);  // level 1 one chunk shorter
    testing::internal::CaptureStdout();
    queues.dropOverLimit(10485760);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(queues.size(0), c.dropped ? 0u : c.chunks) << "chunks " << c.chunks;
    EXPECT_EQ(countLines(log, "-- auto reset queue 0"), c.dropped ? 1 : 0) << "chunks " << c.chunks;
    EXPECT_EQ(countLines(log, "-- auto reset queue 1"), 0) << "chunks " << c.chunks;
  }
}

TEST(ChunkQueues, LevelsClampedToRoom) {
  // Level counts are clamped to the range 1 to 10.
  EXPECT_EQ(ChunkQueues(0).levels(), 1);
  EXPECT_EQ(ChunkQueues(-3).levels(), 1);
  EXPECT_EQ(ChunkQueues(11).levels(), 10);
}

}  // namespace

namespace {

TEST(Packetizer, FlushSendsTheUnfinishedChunk) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // bytes after 3 whole payloads
    uint32_t packets;           // packets queued after flush
  };
  std::vector<uint8_t> ts(188 * 3, 0x11);
  // Three 188-byte MPEG-TS packets, each starting with the 0x47 sync byte.
  ts[0] = ts[188] = ts[376] = 0x47;
  const Case cases[] = {
      {"whole payloads only", {}, 3},
      {"MPEG-TS tail padded", ts, 4},
      {"other tail dropped", std::vector<uint8_t>(100, 1), 3},
  };
  for (const auto& c : cases) {
    ChunkQueues queues(1);
    Packetizer packer(queues, 0);
    auto stream = streamBytes(3 * 1316);
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    packer.ingest(stream.data(), static_cast<int32_t>(stream.size()), 0);
    // Three whole payloads fill less than a chunk, so nothing is queued before flush.
    EXPECT_EQ(queues.size(0), 0u) << "row: " << c.name;
    packer.flush();
    ChunkPtr chunk = queues.take(0);
    ASSERT_TRUE(chunk) << "row: " << c.name;
    uint32_t n = 0;
    while (n < 8 && plb::readNumber(chunk->data() + n * plb::kPacketSize) != 0) ++n;
    EXPECT_EQ(n, c.packets) << "row: " << c.name;
    if (c.packets == 4) {
      const uint8_t* payload = plb::payloadOf(chunk->data() + 3 * plb::kPacketSize);
      EXPECT_TRUE(std::equal(ts.begin(), ts.end(), payload)) << "row: " << c.name;
      // The 564-byte tail fills TS packets 0 to 2 of the seven a payload holds; packets 3 to 6 are
      // the padding.
      for (int k = 3; k < 7; ++k) {
        EXPECT_EQ(payload[k * 188], 0x47);
        EXPECT_EQ(payload[k * 188 + 1], 0x1F);  // null PID
      }
    }
  }
}

}  // namespace
