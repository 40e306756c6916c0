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

}  // namespace
