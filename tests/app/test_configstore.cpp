#include <gtest/gtest.h>

#include "app/configstore.h"
#include "app/mainapp.h"
#include "support/testutil.h"

namespace {

struct ParseCase {
  const char* name;
  const char* text;
  ConfigMap expected;
};

TEST(ConfigStore, ParsesLines) {
  const ParseCase cases[] = {
      {"key lower-cased", "Web_Port = 9090", {{"web_port", "9090"}}},
      {"value trimmed", "destination = srt://10.0.0.1:9000 \t", {{"destination", "srt://10.0.0.1:9000"}}},
      {"first = splits", "a=b=c", {{"a", "b=c"}}},
      {"comment", "// web_port=1", {}},
      {"number sign is a key", "# web_port=1", {{"# web_port", "1"}}},
      {"empty value or key", "web_port=\n=8080", {}},
      {"first entry wins", "web_port=1\nweb_port=2", {{"web_port", "1"}}},
      {"CRLF", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"section header skipped", "[map]\nx=y", {{"x", "y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConfigText(c.text), c.expected) << "row: " << c.name;
}

TEST(ConfigStore, LogsEveryEntryIncludingDuplicates) {
  testing::internal::CaptureStdout();
  parseConfigText("web_port=1\nweb_port=2");
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "[map] web_port=1"), 1);
  EXPECT_EQ(countLines(log, "[map] web_port=2"), 1);
}

TEST(ConfigStore, LookupLowerCasesKeyOnly) {
  ConfigStore store;
  store.replace({{"web_port", "8081"}});
  EXPECT_EQ(store.get("WEB_PORT", "x"), "8081");
  EXPECT_EQ(store.get(" web_port", "x"), "x");
  EXPECT_EQ(store.get("web", "x"), "x");
}

class ConfigApply : public testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<MainApp> app;
  void makeApp() {
    MainAppEnv env;
    env.adapters = &adapters;
    env.configPath = [this] { return dir.file("config.ini"); };
    env.startTick = false;
    app = std::make_unique<MainApp>(env);
  }
  FakeAdapters adapters;
};

TEST_F(ConfigApply, MissingFileMeansDefaults) {
  testing::internal::CaptureStdout();
  makeApp();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "-- CONFIG PATH: " + dir.file("config.ini")), 1);
  EXPECT_EQ(countLines(log, "BAD CONFIG FORMAT. "), 1);
  EXPECT_EQ(app->getValue("web_port", "8080"), "8080");
}

TEST_F(ConfigApply, SaveWritesTextUnchangedAndReplacesStore) {
  dir.write("config.ini", "web_port=9000\nignore=eth9\n");
  makeApp();
  EXPECT_EQ(app->getValue("ignore", ""), "eth9");
  const std::string posted = "// new\r\nweb_port = 9100\r\n";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(app->applyConfigText(posted, true));
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "-- CONFIG SAVED--"), 1);
  EXPECT_EQ(readFile(dir.file("config.ini")), posted);
  EXPECT_EQ(app->getValue("web_port", ""), "9100");
  EXPECT_EQ(app->getValue("ignore", ""), "");  // keys missing from the new text are gone
}

TEST_F(ConfigApply, TextWithoutEntriesChangesNothing) {
  dir.write("config.ini", "web_port=9000\n");
  makeApp();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(app->applyConfigText("// only\n\n[map]\n", true));
  EXPECT_EQ(countLines(testing::internal::GetCapturedStdout(), "BAD CONFIG FORMAT. // only"), 1);
  EXPECT_EQ(readFile(dir.file("config.ini")), "web_port=9000\n");
  EXPECT_EQ(app->getValue("web_port", ""), "9000");
}

}  // namespace
