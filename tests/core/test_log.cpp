#include <gtest/gtest.h>

#include "core/log.h"

namespace {

// "[<time>]  <message>  <file>  <line>" with the file as it is in the repository.
TEST(Log, NamesTheSourceFileRelativeToTheRepository) {
  testing::internal::CaptureStdout();
  const int line = __LINE__ + 1;
  LOG("hello");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.front(), '[');
  const std::string tail = "]  hello  tests/core/test_log.cpp  " + std::to_string(line) + "\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

// A level hides the less severe lines and keeps the text of the others as it was.
TEST(Log, ALevelHidesOnlyLessSevereLines) {
  struct Row {
    const char* setting;
    bool parses;
    const char* written;  // of error, warning, info, debug: e, w, i, d
  } rows[] = {{"error", true, "e"},    {"Warning", true, "ew"},    {"INFO", true, "ewi"},
              {"debug", true, "ewid"}, {"verbose", false, "ewid"}, {"", false, "ewid"}};
  for (const Row& r : rows) {
    LogLevel level = LogLevel::Debug;
    EXPECT_EQ(parseLogLevel(r.setting, level), r.parses) << "row: " << r.setting;
    setLogLevel(r.parses ? level : LogLevel::Debug);
    testing::internal::CaptureStdout();
    LOG_ERROR("e-line");
    LOG_WARN("w-line");
    LOG("i-line");
    LOG_DBG("d-line");
    std::string out = testing::internal::GetCapturedStdout();
    std::string written;
    for (char c : std::string("ewid"))
      if (out.find("]  " + std::string(1, c) + "-line  ") != std::string::npos) written += c;
    EXPECT_EQ(written, r.written) << "row: " << r.setting << "\n" << out;
  }
  setLogLevel(LogLevel::Debug);
}

}  // namespace
