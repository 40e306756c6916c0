#include <gtest/gtest.h>

#include "stream/srturl.h"

namespace {

// One text, three readings: the endpoint's inputs and outputs, a posted destination, and a
// destination setting in force. Where they differ, they differ on purpose.
TEST(SrtUrl, OneTextThreeReadings) {
  // The result one parser should give for a row; a null host means that parser must return false.
  struct Reading {
    const char* host;  // nullptr: refused
    int port;
  };
  struct Case {
    const char* text;
    Reading endpoint, posted, setting;
  };
  // Shorthand for a refusal in any column of the table.
  const Reading no{nullptr, 0};
  const Case cases[] = {
      {"srt://10.0.0.1:9000", {"10.0.0.1", 9000}, {"10.0.0.1", 9000}, {"10.0.0.1", 9000}},
      {"srt://studio.example:7000", {"studio.example", 7000}, {"studio.example", 7000}, {"studio.example", 7000}},
      {"srt://studio.example:9000?streamid=cam", {"studio.example", 9000}, no, no},
      {"srt://:9000?mode=listener", {"", 9000}, no, no},
      {"10.0.0.1:9000", no, no, {"10.0.0.1", 9000}},
      {"srt://studio : 9000", {"studio ", 9000}, no, {"studio", 9000}},
      {"srt://studio:0", no, no, {"studio", 0}},
      {"srt://studio:65536", no, no, no},
      {"srt://studio:port", no, no, no},
      {"srt://studio", no, no, no},
      {"srt://[::1]:9000", {"[::1]", 9000}, no, no},
      {"srt://10.1.1:9000", {"10.1.1", 9000}, no, {"10.1.1", 9000}},
      {"udp://10.0.0.1:9000", no, no, no},
      {"", no, no, no},
  };
  // The return value is always compared with the expectation. Host and port are compared only when
  // both the parser and the row accept the text, so a refusal can leave them as they are.
  auto check = [](const char* what, const Case& c, const Reading& want, bool ok, const std::string& host, int port) {
    EXPECT_EQ(ok, want.host != nullptr) << what << ", row: " << c.text;
    if (!ok || !want.host) return;
    EXPECT_EQ(host, want.host) << what << ", row: " << c.text;
    EXPECT_EQ(port, want.port) << what << ", row: " << c.text;
  };
  for (const auto& c : cases) {
    std::string host;
    // Starting at -1 means a parser that accepts a row without writing the port fails that row,
    // unless the expected port is also -1.
    int port = -1;
    bool ok = parseHostPort(c.text, "srt://", host, port);
    check("endpoint", c, c.endpoint, ok, host, port);
    // Cleared between readings so a host left by one parser is not mistaken for the next parser's
    // result.
    host.clear();
    ok = parseDestination(c.text, host, port);
    check("posted", c, c.posted, ok, host, port);
    host.clear();
    ok = readDestinationSetting(c.text, host, port);
    check("setting", c, c.setting, ok, host, port);
  }
}

}  // namespace
