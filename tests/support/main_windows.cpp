#include <windows.h>
// after windows.h
#include <gtest/gtest.h>
#include <srt/srt.h>

#include <cstdio>

// libsrt's threads are joined before the process ends: under Wine, ending a process while they run
// can deadlock inside the termination itself, long after every test has reported.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  srt_cleanup();
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
