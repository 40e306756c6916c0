/*
 * Tests two pure pieces of the bounded HTTP server, each as a table of rows run in a loop, with
 * the row's name in every failure message. framingOf takes a whole request head and says how its
 * body is delimited; admits takes worker counts and says whether a new connection gets a worker.
 * No socket is opened: the inputs are strings and counts, so every row is deterministic.
 */
#include <gtest/gtest.h>

#include "core/boundedserver.h"

namespace {

using Kind = BoundedServer::Framing::Kind;

// Heads that two readers (this server and a proxy in front of it) could split into requests
// differently are refused; the plain ones keep their meaning.
TEST(BoundedServer, FramingOfAHead) {
  // The expected kind, and the expected length, which is only meaningful when the kind is Length.
  struct Case {
    const char* name;
    const char* headers;
    Kind kind;
    long long length;
  };
  // The table expects Ambiguous for any head where the body's end is unclear: lengths that
  // disagree or are not plain decimal, a coding other than chunked alone, both headers together,
  // folded lines, a blank before the colon, and lines ended by LF or CR alone. A line without a
  // colon names neither header and is expected to give None.
  const Case cases[] = {
      {"no body", "Host: a\r\n", Kind::None, 0},
      {"length", "Content-Length: 12\r\n", Kind::Length, 12},
      {"length, any case, blanks", "content-LENGTH:   7  \r\n", Kind::Length, 7},
      {"equal lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", Kind::Length, 5},
      {"equal lengths in a list", "Content-Length: 5, 5\r\n", Kind::Length, 5},
      {"chunked", "Transfer-Encoding: chunked\r\n", Kind::Chunked, 0},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", Kind::Chunked, 0},
      {"length and chunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", Kind::Ambiguous, 0},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", Kind::Ambiguous, 0},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 40\r\n", Kind::Ambiguous, 0},
      {"two lengths in a list", "Content-Length: 5, 6\r\n", Kind::Ambiguous, 0},
      {"length that is no number", "Content-Length: 0x10\r\n", Kind::Ambiguous, 0},
      {"negative length", "Content-Length: -1\r\n", Kind::Ambiguous, 0},
      {"empty length", "Content-Length:\r\n", Kind::Ambiguous, 0},
      {"huge length", "Content-Length: 99999999999999999999\r\n", Kind::Ambiguous, 0},
      {"other coding", "Transfer-Encoding: gzip\r\n", Kind::Ambiguous, 0},
      {"coding list", "Transfer-Encoding: gzip, chunked\r\n", Kind::Ambiguous, 0},
      {"look-alike coding", "Transfer-Encoding: xchunked\r\n", Kind::Ambiguous, 0},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Kind::Ambiguous, 0},
      {"blank before the colon", "Content-Length : 5\r\n", Kind::Ambiguous, 0},
      {"name with a blank", "Transfer Encoding: chunked\r\n", Kind::Ambiguous, 0},
      {"folded line", "X-A: 1\r\n Content-Length: 5\r\n", Kind::Ambiguous, 0},
      {"folded with a tab", "Host: a\r\n\tb\r\n", Kind::Ambiguous, 0},
      {"line without a colon", "Host a\r\n", Kind::None, 0},
      {"a line ending in LF alone", "X-A: 1\nContent-Length: 5\r\n", Kind::Ambiguous, 0},
      {"a line ending in CR alone", "X-A: 1\rContent-Length: 5\r\n", Kind::Ambiguous, 0},
  };
  for (const auto& c : cases) {
    // A fixed request line and the closing blank line wrap each row's headers, so only the header
    // lines differ between rows.
    auto f = BoundedServer::framingOf(std::string("POST /x HTTP/1.1\r\n") + c.headers + "\r\n");
    EXPECT_EQ(f.kind, c.kind) << "row: " << c.name;
    // Rows of other kinds carry 0 only to fill the field, so their length is not compared.
    if (c.kind == Kind::Length) {
      EXPECT_EQ(f.length, c.length) << "row: " << c.name;
    }
  }
}

// With the default limits: one address alone may take 16 workers, two share 20, and an address
// that holds fewer than two gets another while any worker but the last is free.
TEST(BoundedServer, WorkersAreSharedBetweenAddresses) {
  // held is the workers this address already has, total the workers busy overall, others how many
  // other addresses hold workers.
  struct Case {
    const char* name;
    int held;
    int total;
    int others;
    bool admitted;
  };
  // Traced against the defaults: two addresses split 20 into 10 each, so held 9 may take its tenth
  // and held 10 may not; three get 6 each, so held 5 may take one and held 6 may not. Once total
  // reaches 20 the shared part is spent and only addresses below two get one more, until total 31
  // leaves just the last worker, which is kept for answering refusals.
  const Case cases[] = {
      {"first connection", 0, 0, 0, true},
      {"one address below its cap", 15, 15, 0, true},
      {"one address at its cap", 16, 16, 0, false},
      {"two addresses: half each", 9, 18, 1, true},
      {"two addresses: over half", 10, 19, 1, false},
      {"three addresses: a third each", 5, 17, 2, true},
      {"three addresses: over a third", 6, 18, 2, false},
      {"shared part full", 2, 20, 3, false},
      {"a new address past the shared part", 0, 28, 5, true},
      {"a second connection past the shared part", 1, 28, 5, true},
      {"but not a third", 2, 28, 5, false},
      {"the last worker answers refusals", 0, 31, 9, false},
      {"many addresses: two each", 2, 19, 30, false},
  };
  // Default-constructed, so the numbers in the row names hold only while these defaults do.
  const BoundedServer::Limits limits;
  for (const auto& c : cases)
    EXPECT_EQ(BoundedServer::admits(limits, c.held, c.total, c.others), c.admitted) << "row: " << c.name;
}

}  // namespace
