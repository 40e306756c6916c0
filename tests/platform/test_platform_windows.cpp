#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/adapters.h"
#include "platform/crash.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "support/testutil.h"

namespace {

TEST(Power, SystemReportsAPercentOr255) {
  unsigned percent = systemPowerSource()->batteryPercent();
  EXPECT_TRUE(percent <= 100 || percent == 255) << percent;
}

TEST(Adapters, LoopbackIsReportedAsSuch) {
  SystemAdapterSource source;
  bool sawLoopback = false;
  for (const auto& a : source.listAdapters()) {
    if (!a.loopback) continue;
    sawLoopback = true;
    EXPECT_TRUE(a.up) << a.name;
    ASSERT_FALSE(a.ipv4.empty()) << a.name;
    EXPECT_EQ(a.ipv4[0], "127.0.0.1");
  }
  EXPECT_TRUE(sawLoopback);
  std::vector<std::string> local = localAddresses();
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
}

TEST(Paths, ConfigInWorkingDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(std::filesystem::u8path(configFilePath()), std::filesystem::current_path() / "config.ini");
  std::filesystem::current_path(old);
}

TEST(Paths, CrashFolderUnderMachineWideDataOrGivenRoot) {
  std::string path;
  ASSERT_TRUE(crashFolder(path)) << path;
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(path))) << path;
  EXPECT_EQ(std::filesystem::u8path(path).filename(), "crashs") << path;
  TempDir dir;
  EXPECT_TRUE(crashFolder(path, dir.path()));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(path)));
  dir.write("file", "x");
  EXPECT_FALSE(crashFolder(path, dir.file("file")));
}

// A crash on a thread of the agent's (outside any handler of the test framework) leaves a dump and a
// text report in the folder.
TEST(Crash, UnhandledExceptionWritesReport) {
  TempDir dir;
  // The dying child runs this test again from the start: it takes the parent's folder from the
  // environment, not a fresh one of its own.
  if (!std::getenv("DV_CRASH_DIR")) _putenv_s("DV_CRASH_DIR", dir.path().c_str());
  const std::string folder = std::getenv("DV_CRASH_DIR");
  EXPECT_DEATH(
      {
        std::string error;
        if (!installCrashReporting(folder, error)) std::exit(3);
        std::thread([] { *static_cast<volatile int*>(nullptr) = 1; }).join();
      },
      "");
  std::vector<std::string> reports;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(folder)))
    reports.push_back(e.path().u8string());
  ASSERT_EQ(reports.size(), 2u);  // the dump and the text
  for (const auto& r : reports) {
    if (r.substr(r.size() - 4) != ".txt") continue;
    std::string text = readFile(r);
    EXPECT_NE(text.find("exception: 0xc0000005"), std::string::npos) << text;
    EXPECT_NE(text.find("stack:"), std::string::npos) << text;
  }
}

}  // namespace
