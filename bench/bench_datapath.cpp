// Throughput of the stream data path: the sending side's ingest step and the playback side's
// reorder component, with allocations counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "stream/packetizer.h"
#include "stream/plbpacket.h"
#include "stream/reorderbuffer.h"

namespace {
std::atomic<uint64_t> allocations{0};
}

void* operator new(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int32_t kReceive = 1316;
constexpr size_t kBlock = 1316 * 8 * 64;  // bytes per benchmark iteration

std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

void BM_Memcpy(benchmark::State& state) {
  auto src = input(kBlock);
  std::vector<uint8_t> dst(kBlock);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBlock);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Memcpy);

// Receives of 1316 bytes through the ingest step; the sending loops' takes are included so the
// queues stay short, as in a running group.
void BM_Ingest(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  const int32_t receive = static_cast<int32_t>(state.range(1));
  auto src = input(kBlock);
  ChunkQueues queues(levels);
  Packetizer packer(queues, 0);
  uint64_t allocsBefore = allocations;
  uint64_t chunks = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < kBlock; off += static_cast<size_t>(receive)) {
      int32_t n = static_cast<int32_t>(std::min(kBlock - off, static_cast<size_t>(receive)));
      packer.ingest(src.data() + off, n, 0);
    }
    for (int l = 0; l < levels; ++l)
      while (ChunkPtr c = queues.take(l)) {
        benchmark::DoNotOptimize(c->data());
        ++chunks;
      }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  state.counters["allocs_per_chunk_copy"] =
      chunks ? static_cast<double>(allocations - allocsBefore) / static_cast<double>(chunks) : 0;
}
BENCHMARK(BM_Ingest)->Args({1, kReceive})->Args({3, kReceive})->Args({1, 188})->Args({1, 1456});

// Accept + delivery over three links: each link delivers its share in order, links interleave at
// random, and one in four packets also arrives over a second link.
void BM_Reorder(benchmark::State& state) {
  constexpr uint32_t kPackets = 30000;
  std::mt19937 rng(7);
  std::vector<uint32_t> arrivals;
  {
    std::vector<std::vector<uint32_t>> links(3);
    for (uint32_t n = 1; n <= kPackets; ++n) {
      links[rng() % 3].push_back(n);
      if (rng() % 4 == 0) links[rng() % 3].push_back(n);
    }
    std::vector<size_t> at(3, 0);
    while (arrivals.size() < links[0].size() + links[1].size() + links[2].size()) {
      size_t l = rng() % 3;
      if (at[l] < links[l].size()) arrivals.push_back(links[l][at[l]++]);
    }
  }
  std::vector<uint8_t> payload(plb::kPayloadSize, 1);
  uint64_t delivered = 0;
  uint64_t skipped = 0;
  uint64_t allocsBefore = allocations;
  for (auto _ : state) {
    // The links' disorder here is a random walk, not a time: no gap expires until all has arrived.
    int64_t nowMs = 0;
    ReorderBuffer::Settings settings;
    ReorderBuffer buffer(
        settings,
        [&](const uint8_t* d, int32_t n) {
          benchmark::DoNotOptimize(d);
          ++delivered;
          return n;
        },
        [&] { return nowMs; });
    for (size_t i = 0; i < arrivals.size(); ++i) {
      buffer.onPacket(arrivals[i], payload.data(), plb::kPayloadSize);
      if (i % 4 == 3) {
        buffer.deliverDue();
      }
    }
    // Draining: time moves on to each open gap's end.
    while (buffer.lastDelivered() < kPackets) nowMs += std::max(0, buffer.deliverDue().waitMs);
    skipped += buffer.counters().skipped;
  }
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.counters["skipped"] = static_cast<double>(skipped);
  state.SetBytesProcessed(static_cast<int64_t>(delivered) * plb::kPayloadSize);
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations - allocsBefore) / static_cast<double>(delivered ? delivered : 1);
}
BENCHMARK(BM_Reorder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
