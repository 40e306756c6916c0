#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// As the agent itself ends: without running static destructors, which under Wine could wait on a
// library thread for good once every test has already reported.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
