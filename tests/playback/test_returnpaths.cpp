#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "stream/plbpacket.h"
#include "support/loopbackagent.h"
#include "support/testutil.h"

namespace {

// A talkback caller of an agent at its defaults (in_wait_ms 120), the endpoint at its defaults, two
// playback links: one steady, one that stalls for 300 ms every second, as a cellular downlink
// pauses. Spread by send-buffer room, the packets the pausing link held came 300 ms after their
// neighbours and were given up on.
TEST_F(LoopbackAgent, TalkbackOverASteadyAndAPausingLinkArrivesWhole) {
  SKIP_UNLESS_LINUX("the delay line");
  // Both links through a delay line, 5 ms each way; 127.0.0.2's path stalls for 300 ms every second.
  const std::string hop = "127.84." + std::to_string(std::random_device{}() % 250 + 1) + ".1";
  const std::string hopAddress = hop + ":" + std::to_string(freeUdpPort());
  delayLine = std::make_unique<ChildProcess>(
      std::vector<std::string>{DV_DELAYLINE_PATH, hopAddress, "127.0.0.1:" + std::to_string(endpointPort), "5", "0",
                               "127.0.0.2", "300", "1000"},
      dir.path());
  destination = "srt://" + hopAddress;
  // A program return of 2 Mbit/s, payloads numbered by their index, longer than the test.
  const int perSecond = 2000 * 1000 / 8 / plb::kPayloadSize;
  std::string indexed(static_cast<size_t>(perSecond) * 30 * plb::kPayloadSize, 'x');
  for (int i = 0; i < perSecond * 30; ++i)
    std::memcpy(&indexed[static_cast<size_t>(i) * plb::kPayloadSize], &i, sizeof i);
  dir.write("source.bin", indexed);
  startAgent({"127.0.0.1", "127.0.0.2"}, {"--playback-source", dir.file("source.bin"), "--playback-bitrate", "2000"});
  testing::internal::CaptureStdout();
  SRTSOCKET client = connectCaller("studio#talkback");
  int readTimeoutMs = 500;
  srt_setsockopt(client, 0, SRTO_RCVTIMEO, &readTimeoutMs, sizeof readTimeoutMs);
  std::vector<int> got;
  // Some 4 s of stream at least, however long a loaded machine (or a sanitizer) takes to start it.
  const auto start = std::chrono::steady_clock::now();
  char buf[1500];
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(16) &&
         (got.size() < static_cast<size_t>(perSecond * 5) ||
          std::chrono::steady_clock::now() < start + std::chrono::seconds(8))) {
    if (srt_recv(client, buf, sizeof buf) != plb::kPayloadSize) continue;
    int index;
    std::memcpy(&index, buf, sizeof index);
    got.push_back(index);
  }
  srt_close(client);
  endpoint->readAvailable(200);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_GE(got.size(), static_cast<size_t>(perSecond * 4)) << endpoint->output() << log;
  EXPECT_GE(countLines(log, " PLB CONNECT SUCCESS (127.0.0.2 : "), 1) << "the pausing link did not connect";
  int expected = got.front(), missing = 0, outOfOrder = 0;
  for (int index : got) {
    if (index < expected) ++outOfOrder;
    missing += std::max(0, index - expected);
    expected = std::max(expected, index + 1);
  }
  EXPECT_EQ(missing, 0) << endpoint->output();
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(countLines(log, "-- SKIP NUMBER: "), 0) << log;
}

}  // namespace
