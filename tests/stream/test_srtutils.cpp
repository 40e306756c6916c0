/*
 * Tests the libsrt helpers sendAll, setOption and applyPassphrase against real SRT sockets on
 * loopback. fileModeSocket and loopback build the sockets and addresses. SrtPair joins a caller to
 * an accepted socket through a listener on a fresh UDP port. Lines that the helpers log on failure
 * are counted in captured stdout.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "stream/srtutils.h"
#include "support/testutil.h"

namespace {

// The transfer type is set before the socket connects or listens. In file mode libsrt carries a
// byte stream, so a receiver may get the data in pieces of any size.
SRTSOCKET fileModeSocket() {
  SRTSOCKET s = srt_create_socket();
  SRT_TRANSTYPE file = SRTT_FILE;
  srt_setsockopt(s, 0, SRTO_TRANSTYPE, &file, sizeof file);
  return s;
}

sockaddr_in loopback(int port) {
  sockaddr_in a;
  ipv4Address("127.0.0.1", static_cast<uint16_t>(port), a);
  return a;
}

// A connected caller/accepted pair in file mode on loopback.
struct SrtPair {
  // Members are initialised in declaration order before the constructor body runs, so both sockets
  // exist by the time the listener is bound.
  SRTSOCKET listener = fileModeSocket();
  SRTSOCKET caller = fileModeSocket();
  SRTSOCKET accepted = SRT_INVALID_SOCK;

  SrtPair() {
    int port = freeUdpPort();
    sockaddr_in addr = loopback(port);
    EXPECT_EQ(srt_bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(srt_listen(listener, 1), 0);
    // srt_accept and srt_connect each wait for the other side, so accepting runs on its own
    // thread. The thread is joined before the constructor returns, which makes `accepted` final
    // from then on.
    std::thread acceptor([&] { accepted = srt_accept(listener, nullptr, nullptr); });
    EXPECT_NE(srt_connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof addr), SRT_ERROR);
    acceptor.join();
  }
  ~SrtPair() {
    srt_close(caller);
    srt_close(accepted);
    srt_close(listener);
  }
};

TEST(SrtHelpers, SendAllDeliversWholeBuffer) {
  SrtPair pair;
  ASSERT_NE(pair.accepted, SRT_INVALID_SOCK);
  std::vector<char> data(300000);
  // A pattern that changes with both i and i/7, so chunks that arrive out of place or twice do not
  // compare equal. The 300000 bytes span several 65536-byte receives.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 7);
  std::vector<char> got;
  std::thread reader([&] {
    char buf[65536];
    // Stops once every byte has arrived, or on the first failed or empty receive.
    while (got.size() < data.size()) {
      int n = srt_recv(pair.accepted, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(sendAll(pair.caller, data.data(), static_cast<int32_t>(data.size())), 300000);
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(SrtHelpers, SendAllFailures) {
  testing::internal::CaptureStdout();
  SRTSOCKET s = fileModeSocket();
  // The zero-length send comes before the close and logs nothing, so the single expected error
  // line belongs to the send on the closed socket.
  EXPECT_EQ(sendAll(s, "x", 0), 0);  // nothing to send: libsrt is not asked
  srt_close(s);
  EXPECT_EQ(sendAll(s, "abc", 3), -1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "-- ERR: send"), 1);
}

TEST(SrtHelpers, RefusedOptionIsLogged) {
  SRTSOCKET s = srt_create_socket();
  testing::internal::CaptureStdout();
  int tooBig = 100000;
  // libsrt refuses this payload size and accepts 1316, so exactly one "failed to set option" line
  // is expected.
  setOption(s, SRTO_PAYLOADSIZE, "SRTO_PAYLOADSIZE", &tooBig, sizeof tooBig);
  int fine = 1316;
  setOption(s, SRTO_PAYLOADSIZE, "SRTO_PAYLOADSIZE", &fine, sizeof fine);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "-- failed to set option SRTO_PAYLOADSIZE on socket:"), 1);
  srt_close(s);
}

// What a link does with `link_passphrase` against a far end that has one: the same passphrase
// connects, none or another one is refused, one libsrt refuses is reported before connecting.
TEST(SrtHelpers, PassphraseOnALink) {
  // The far end listens with the shared passphrase and a key length of 32; each row then tries one
  // link against it.
  SRTSOCKET farEnd = fileModeSocket();
  int port = freeUdpPort();
  sockaddr_in addr = loopback(port);
  ASSERT_EQ(srt_bind(farEnd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(applyPassphrase(farEnd, "link-secret-42", 32));
  ASSERT_EQ(srt_listen(farEnd, 8), 0);
  struct Case {
    const char* name;
    const char* passphrase;
    int keyLength;
    bool applied;
    bool connects;
  };
  const Case cases[] = {
      {"same passphrase", "link-secret-42", 0, true, true},
      {"same passphrase and key length", "link-secret-42", 32, true, true},
      {"none", "", 0, true, false},
      {"another", "link-secret-43", 0, true, false},
      {"too short for libsrt", "short", 0, false, false},
      {"key length libsrt refuses", "link-secret-42", 20, false, false},
  };
  for (const auto& c : cases) {
    SRTSOCKET link = fileModeSocket();
    testing::internal::CaptureStdout();
    bool applied = applyPassphrase(link, c.passphrase, c.keyLength);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(applied, c.applied) << "row: " << c.name;
    // A refused applyPassphrase logs exactly one "-- ERROR: " line, and an applied one logs none.
    EXPECT_EQ(countLines(log, "-- ERROR: "), c.applied ? 0 : 1) << "row: " << c.name << "\n" << log;
    // A connection is attempted only when libsrt took the settings.
    if (applied) {
      bool connected = srt_connect(link, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != SRT_ERROR;
      EXPECT_EQ(connected, c.connects) << "row: " << c.name;
    }
    srt_close(link);
  }
  srt_close(farEnd);
}

}  // namespace
