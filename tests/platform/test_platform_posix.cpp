/*
 * Tests the POSIX platform layer: battery level read from a tree of power-supply files, the
 * loopback adapter as the system lists it, the config path, the crash folder, and crash reporting
 * in a forked child. Each test builds its own temporary directory, and the path test puts the
 * working directory back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/adapters.h"
#include "platform/crash.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "support/testutil.h"

namespace {

// 255 means no usable reading: no battery-typed supply, a capacity that does not parse, or one
// above 100, as the rows show.
TEST(Power, ReadsFirstBatteryOr255) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned expected;
  };
  const Case cases[] = {
      {"no supplies", {}, 255},
      {"mains only", {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}}, 255},
      {"battery", {{"AC/type", "Mains\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/capacity", "87\n"}}, 87},
      {"unreadable capacity", {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "n/a\n"}}, 255},
      {"out of range", {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "140\n"}}, 255},
  };
  for (const auto& c : cases) {
    // A fresh directory per row, so no supply of one row is seen by the next.
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.write(name, content);
    SysfsPowerSource power(dir.path());
    EXPECT_EQ(power.batteryPercent(), c.expected) << "row: " << c.name;
  }
  // A root that does not exist also reads as no battery rather than failing.
  EXPECT_EQ(SysfsPowerSource("/nonexistent").batteryPercent(), 255u);
}

TEST(Adapters, LoopbackIsReportedAsSuch) {
  SystemAdapterSource source;
  bool sawLo = false;
  for (const auto& a : source.listAdapters()) {
    if (a.name != "lo") continue;
    sawLo = true;
    EXPECT_TRUE(a.loopback);
    EXPECT_TRUE(a.up);
    ASSERT_FALSE(a.ipv4.empty());
    EXPECT_EQ(a.ipv4[0], "127.0.0.1");
  }
  EXPECT_TRUE(sawLo);
}

TEST(Paths, ConfigInWorkingDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // getcwd reports the physical path, so the temporary path is compared after canonical resolves
  // any symlink in it.
  EXPECT_EQ(configFilePath(), std::filesystem::canonical(dir.path()).string() + "/config.ini");
  std::filesystem::current_path(old);
}

TEST(Paths, CrashFolderCreatedOrReported) {
  TempDir dir;
  std::string path;
  EXPECT_TRUE(crashFolder(path, dir.path()));
  EXPECT_EQ(path, dir.path() + "/DedavazaVidor/crashs");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  dir.write("file", "x");
  // Under a regular file the folder cannot be created, so the call reports false.
  EXPECT_FALSE(crashFolder(path, dir.file("file")));
}

TEST(Crash, FatalSignalWritesReportWithStack) {
  TempDir dir;
  // The crash happens in a forked child so the test process survives; exit codes 3 and 4 mark a
  // failed install or a signal that did not kill.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    if (!installCrashReporting(dir.path(), error)) _exit(3);
    raise(SIGSEGV);
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::vector<std::string> reports;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  std::string text = readFile(reports[0]);
  // 11 is SIGSEGV's number on Linux.
  EXPECT_NE(text.find("signal: 11"), std::string::npos);
  EXPECT_NE(text.find("stack:"), std::string::npos);
  EXPECT_GT(countLines(text, "("), 1);  // backtrace frames
}

}  // namespace
