/*
 * Tests how configuration text is read, checked and saved. It covers parseConfigText turning "key
 * = value" lines into a ConfigMap, the range rules behind integer lookups, parseDestination, the
 * per-line warnings from configWarnings, the masking and unmasking of secret values, and
 * MainApp::applyConfigText writing a posted text to disk and replacing the settings in force. Most
 * tests are tables: each row's label is streamed into the failure message so a failing row can be
 * told apart. Log checks capture stdout with gtest's internal CaptureStdout and count matching
 * lines with countLines. The MainApp tests build an env with fake adapters, a config path inside a
 * TempDir and startTick set to false.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/configstore.h"
#include "app/mainapp.h"
#include "core/utils.h"
#include "support/testutil.h"

namespace {

// One row of the parse table: a label for failure messages, the input text and the map expected
// from it.
struct ParseCase {
  const char* name;
  const char* text;
  // Compared as a whole map, so any extra key the parser produces also fails the row.
  ConfigMap expected;
};

// The rows fix these rules. Keys are lower-cased but values keep their case. Only the first '='
// splits. A line starting with "//" is a comment, while '#' is just part of a key. A line with an
// empty key or value is dropped, and the first of two equal keys wins. CRLF, bare CR and LF each
// end a line, a "[...]" header line is skipped, and a leading byte-order mark does not become part
// of the first key.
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
      {"byte-order mark", "\xEF\xBB\xBFweb_port=9090\nb=2", {{"web_port", "9090"}, {"b", "2"}}},
      {"CR line ends", "a=1\rb=2\r", {{"a", "1"}, {"b", "2"}}},
      {"mixed line ends", "a=1\r\nb=2\rc=3\nd=4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
  };
  // EXPECT rather than ASSERT, so every row runs and reports even after one fails.
  for (const auto& c : cases) EXPECT_EQ(parseConfigText(c.text), c.expected) << "row: " << c.name;
}

// intSetting falls back to 7 here. A value counts only as a whole decimal inside its key's range,
// and leading blanks and '+' are accepted. From the rows: web_port takes 0, but srt_port needs 1
// to 65535. check_iface_period_sec, in_wait_ms and max_callers need at least 1, and max_callers at
// most 1000. backup takes negatives but not a value beyond int.
TEST(ConfigStore, NumbersAreWholeDecimalsInRange) {
  struct Case {
    const char* key;
    const char* value;
    int expected;  // the default (7) when the value is bad
  };
  const Case cases[] = {
      {"web_port", "9000", 9000},
      {"web_port", " 9000", 9000},
      {"web_port", "+9000", 9000},
      {"web_port", "1e3", 7},
      {"web_port", "0x2329", 7},
      {"web_port", "12abc", 7},
      {"web_port", "9000.0", 7},
      {"web_port", "99999", 7},
      {"web_port", "-5", 7},
      {"web_port", "0", 0},
      {"srt_port", "0", 7},
      {"srt_port", "65535", 65535},
      {"srt_port", "65536", 7},
      {"check_iface_period_sec", "0", 7},
      {"check_iface_period_sec", "-3", 7},
      {"check_iface_period_sec", "1", 1},
      {"in_wait_ms", "0", 7},
      {"srt_latency", "99999999", 7},
      {"backup", "-3", -3},
      {"backup", "99999999999", 7},
      {"q_limit_mb", "2048", 7},
      {"max_callers", "0", 7},
      {"max_callers", "1000", 1000},
      {"max_callers", "1001", 7},
  };
  // One app serves every row: each applied text replaces the whole configuration, so rows cannot
  // affect each other.
  TempDir dir;
  FakeAdapters adapters;
  MainAppEnv env;
  env.adapters = &adapters;
  env.configPath = [&] { return dir.file("config.ini"); };
  env.startTick = false;
  MainApp app(env);
  for (const auto& c : cases) {
    // The second argument is false here, whereas the tests that check the file on disk pass true.
    ASSERT_TRUE(app.applyConfigText(std::string(c.key) + "=" + c.value + "\n", false));
    // Capture starts after the apply, so the counted warning comes from the lookup itself: a bad
    // value is reported when it is read, not when it is applied.
    testing::internal::CaptureStdout();
    EXPECT_EQ(intSetting(app, c.key, 7), c.expected) << "row: " << c.key << "=" << c.value;
    // The warning quotes the value as written. For example, "1e3" gives: WARN: bad value of
    // web_port: "1e3", using 7.
    int warnings = countLines(testing::internal::GetCapturedStdout(),
                              std::string("WARN: bad value of ") + c.key + ": \"" + c.value + "\", using 7");
    // Exactly one warning for each refused read and none for an accepted one. The check is tied to
    // expected == 7, so no row can expect a valid 7.
    EXPECT_EQ(warnings, c.expected == 7 ? 1 : 0) << "row: " << c.key << "=" << c.value;
  }
}

TEST(ConfigStore, DestinationsTakeAddressesAndHostNames) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"srt://10.0.0.1:9000", "10.0.0.1", 9000},
      {"srt://localhost:9000", "localhost", 9000},
      {"srt://studio-1.example.com:7000", "studio-1.example.com", 7000},
      {"srt://cam_uplink.lan:1", "cam_uplink.lan", 1},
      {"srt://10.1.1:9000", nullptr, 0},  // a mistyped address is no name
      {"srt://-studio.example:9000", nullptr, 0},
      {"srt://stu dio:9000", nullptr, 0},
      {"srt://studio..example:9000", nullptr, 0},
      {"srt://studio:0", nullptr, 0},
      {"srt://studio", nullptr, 0},
      {"srt://[::1]:9000", nullptr, 0},
      {"udp://studio:9000", nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 0;
    // The return value says accepted or refused; host and port are compared only for accepted
    // rows.
    EXPECT_EQ(parseDestination(c.text, host, port), c.host != nullptr) << "row: " << c.text;
    if (c.host) {
      EXPECT_EQ(host, c.host) << "row: " << c.text;
      EXPECT_EQ(port, c.port) << "row: " << c.text;
    }
  }
}

// Every line a text holds that is not used as written gets one warning naming its line; nothing else does.
TEST(ConfigStore, WarningsNameWhatIsIgnoredOrFallsBack) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;  // a part of each expected warning, in order
  };
  const Case cases[] = {
      {"a clean text",
       "// comment\n\nweb_port = 8080\ndestination = srt://studio.example:9000\nbackup = 2\n"
       "autostart = 1\nwwan0 = srt://10.0.0.1:9000\nWLAN0 = 10.0.0.2:9000\nlog_level = Warning\n",
       {}},
      {"typo'd destination",
       "destinaton = srt://10.0.0.1:9000\n",
       {"line 1: destinaton is no setting and no interface of this machine now (did you mean destination?)"}},
      {"typo'd setting", "bakup = 2\n", {"line 1: unknown setting bakup (did you mean backup?): the line is ignored"}},
      {"unknown setting", "colour = red\n", {"line 1: unknown setting colour: the line is ignored"}},
      {"the closest setting", "web_hort = 8080\n", {"unknown setting web_hort (did you mean web_port?)"}},
      {"interface without a destination", "wwan0 = fast\n", {"line 1: wwan0 = \"fast\" is no destination"}},
      {"backup in words", "backup = two\n", {"line 1: backup = \"two\" is not a whole number: 1 is used"}},
      {"backup below 1", "backup = 0\n", {"backup = 0 is below 1: 1 is used"}},
      {"backup above the levels", "backup = 11\n", {"backup = 11 is above 10: 10 is used"}},
      {"port out of range", "srt_port = 70000\n", {"srt_port = 70000 is outside 1 to 65535: 9001 is used"}},
      {"number in words",
       "in_wait_ms = fast\n",
       {"in_wait_ms = \"fast\" is not a whole number (1 to 60000): 120 is used"}},
      {"autostart in words", "autostart = yes\n", {"autostart = \"yes\" is not a whole number (0 to 1): the default"}},
      {"unknown log level", "log_level = loud\n", {"log_level = \"loud\" is not error, warning, info or debug"}},
      {"key length libsrt refuses", "srt_pbkeylen = 20\n", {"srt_pbkeylen = 20 is not 16, 24 or 32"}},
      {"short passphrase", "link_passphrase = short\n", {"link_passphrase needs 10 to 79 characters"}},
      {"bad destination",
       "destination = srt://10.0.0.1\n",
       {"destination = \"srt://10.0.0.1\" is not srt://host:port: srt://127.0.0.1:9000 is used"}},
      {"set twice",
       "backup = 2\nweb_port = 8080\nbackup = 3\n",
       {"line 3: backup is set again: the first value (line 1) is used"}},
      {"no equals sign", "backup 2\n", {"line 1: \"backup 2\" is not \"key = value\": it is ignored"}},
      {"no value", "backup =\n", {"line 1: backup has no value: the line is ignored"}},
      {"no key", "= 2\n", {"line 1: no key before \"=\""}},
      {"line numbers over CRLF", "backup = 1\r\n\r\nbackup = two\r\n", {"line 3: backup is set again"}},
      {"several",
       "destinaton = srt://10.0.0.1:9000\nbackup = two\n",
       {"line 1: destinaton is no setting", "line 2: backup = \"two\""}},
  };
  // Each expected text only has to occur inside the warning at the same position, so a row pins
  // the part that matters and the order.
  for (const auto& c : cases) {
    // The interface names configWarnings gets decide which unknown keys count as per-interface
    // destinations.
    std::vector<std::string> got = configWarnings(c.text, {"eth0", "wwan0", "wlan0"});
    // ASSERT on the count keeps the indexing below in range; the joined list shows every warning
    // that was actually given.
    ASSERT_EQ(got.size(), c.warnings.size()) << "row: " << c.name << "\n" << joinTexts(got, "\n");
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << "row: " << c.name << "\n" << got[i];
  }
}

// Each of the four lines draws a warning: a short srt_passphrase, a too-short link_passphrase, the
// misspelt api_tokn and the unknown my_passphrase. None of the warnings may contain even a
// fragment of a value.
TEST(ConfigStore, WarningsNeverShowASecret) {
  const std::string text =
      "srt_passphrase = short-one\nlink_passphrase = x\napi_tokn = hunter2-secret\n"
      "my_passphrase = topsecretvalue\n";
  std::vector<std::string> got = configWarnings(text, {});
  EXPECT_EQ(got.size(), 4u) << joinTexts(got, "\n");
  for (const std::string& warning : got)
    for (const char* secret : {"short-one", "hunter2", "topsecret"})
      EXPECT_EQ(warning.find(secret), std::string::npos) << warning;
}

// Text from the file is logged as "[map] key=value" with control bytes escaped, so the ESC byte
// shows up as the four characters \x1b and the CR does not split the logged line.
TEST(ConfigStore, OutsideTextIsLoggedOnOneLine) {
  testing::internal::CaptureStdout();
  parseConfigText("key=value\x1b[2J\r\n[2026-01-01]  forged=1\n");
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "[map] key=value\\x1b[2J"), 1) << log;
  // printableText writes a newline as \n, doubles a backslash and writes NUL and DEL as \xNN. The
  // length 8 is passed so the embedded NUL stays in the string.
  EXPECT_EQ(printableText(std::string("a\nb\\c\0d\x7f", 8)), "a\\nb\\\\c\\x00d\\x7f");
}

// The map keeps the first entry, but the log shows each one, so a second value that has no effect
// is still visible.
TEST(ConfigStore, LogsEveryEntryIncludingDuplicates) {
  testing::internal::CaptureStdout();
  parseConfigText("web_port=1\nweb_port=2");
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "[map] web_port=1"), 1);
  EXPECT_EQ(countLines(log, "[map] web_port=2"), 1);
}

// maskSecrets replaces the value of api_token and of any key ending in _passphrase, in any case,
// with the mask. Everything else is kept byte for byte: line endings, blanks around '=', trailing
// blanks, the byte-order mark, comment lines and empty values. passphrase_hint is not a secret
// key.
TEST(ConfigStore, SecretsAreMaskedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"token", "api_token = s3cret-t0ken\n", "api_token = ********\n"},
      {"every passphrase key, any case", "SRT_Passphrase=aaaaaaaaaaaa\r\nlink_passphrase=bb\rx_passphrase=c",
       "SRT_Passphrase=********\r\nlink_passphrase=********\rx_passphrase=********"},
      {"other keys kept", "web_port=8080\nsrt_pbkeylen=16\npassphrase_hint=x\n",
       "web_port=8080\nsrt_pbkeylen=16\npassphrase_hint=x\n"},
      {"comments and empty values kept", "// api_token=old\napi_token=\n", "// api_token=old\napi_token=\n"},
      {"byte-order mark, blanks, = in the value", "\xEF\xBB\xBF api_token \t= a=b c \t\n",
       "\xEF\xBB\xBF api_token \t= ******** \t\n"},
      {"duplicates all masked", "api_token=one\napi_token=two", "api_token=********\napi_token=********"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskSecrets(c.text), c.masked) << "row: " << c.name;
    // What the parser reads of the masked text: the same keys, secrets masked.
    ConfigMap expected = parseConfigText(c.text, false);
    for (auto& [key, value] : expected)
      if (isSecretKey(key)) value = kSecretMask;
    EXPECT_EQ(parseConfigText(c.masked, false), expected) << "row: " << c.name;
  }
}

// unmaskSecrets turns a posted value equal to the mask back into the stored value of the same key
// and keeps the posted line endings. A new value is kept as posted, and a secret key left out
// stays out. A mask for a key with no stored value makes the call fail and sets problem.
TEST(ConfigStore, PostedMaskKeepsTheSavedSecret) {
  const std::string stored = "api_token=old-token\nsrt_passphrase=old passphrase\n";
  struct Case {
    const char* name;
    std::string posted;
    bool ok;
    std::string text;  // what is saved
  };
  const Case cases[] = {
      {"masks back", "api_token = ********\r\nsrt_passphrase=********\r\nbackup=2\r\n", true,
       "api_token = old-token\r\nsrt_passphrase=old passphrase\r\nbackup=2\r\n"},
      {"a new secret", "api_token=new-token\nsrt_passphrase=********\n", true,
       "api_token=new-token\nsrt_passphrase=old passphrase\n"},
      {"a secret left out is gone", "backup=2\n", true, "backup=2\n"},
      {"a mask for nothing saved", "link_passphrase=********\n", false, ""},
  };
  for (const auto& c : cases) {
    std::string text, problem;
    // On failure only problem is checked; the content of text is not part of the contract here.
    EXPECT_EQ(unmaskSecrets(c.posted, stored, text, problem), c.ok) << "row: " << c.name;
    if (c.ok) {
      EXPECT_EQ(text, c.text) << "row: " << c.name;
    } else {
      EXPECT_EQ(problem, "link_passphrase is the mask ******** but no link_passphrase is saved") << "row: " << c.name;
    }
  }
}

// Secrets reach no log line: not at start, not on a save, not in a refused or unreadable text.
TEST(ConfigStore, SecretsNeverReachTheLog) {
  const std::string secrets =
      "api_token=Tok3n-Secret\nsrt_passphrase=srt://Passphrase-1\nlink_passphrase=Passphrase-2\n";
  TempDir dir;
  // The secrets are already in the file, so the log of the first load at construction is checked
  // too.
  dir.write("config.ini", "web_port=8080\n" + secrets);
  FakeAdapters adapters;
  MainAppEnv env;
  env.adapters = &adapters;
  env.configPath = [&] { return dir.file("config.ini"); };
  env.startTick = false;
  // Capture starts before the app is built, so the startup load's lines are included.
  testing::internal::CaptureStdout();
  auto app = std::make_unique<MainApp>(env);
  EXPECT_TRUE(app->applyConfigText("backup=2\n" + secrets, true));                    // saved
  // 99999 is outside web_port's range.
  EXPECT_FALSE(app->applyConfigText("web_port=99999\n" + secrets, true));             // refused
  // A destination without a port is refused.
  EXPECT_FALSE(app->applyConfigText("destination=srt://nowhere\n" + secrets, true));  // refused
  EXPECT_FALSE(app->applyConfigText(secrets + std::string("\x01", 1), true));         // control bytes
  std::string log = testing::internal::GetCapturedStdout();
  // At least the startup load and the successful save each log the masked entries; refused texts
  // may add more.
  EXPECT_GE(countLines(log, "[map] api_token=********"), 2) << log;
  EXPECT_GE(countLines(log, "[map] srt_passphrase=********"), 2);
  // One refusal line for each of the three calls that returned false.
  EXPECT_EQ(countLines(log, "-- CONFIG REFUSED: "), 3) << log;
  for (const char* secret : {"Tok3n-Secret", "Passphrase-1", "Passphrase-2"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  // Only the log is masked: the store holds the real value, which here happens to look like a
  // destination.
  EXPECT_EQ(app->getValue("srt_passphrase", ""), "srt://Passphrase-1");  // still in force
}

// get lower-cases the key it is asked for, but it does not trim it or match by prefix.
TEST(ConfigStore, LookupLowerCasesKeyOnly) {
  ConfigStore store;
  store.replace({{"web_port", "8081"}});
  EXPECT_EQ(store.get("WEB_PORT", "x"), "8081");
  EXPECT_EQ(store.get(" web_port", "x"), "x");
  EXPECT_EQ(store.get("web", "x"), "x");
}

// makeApp is kept apart from construction so a test can write config.ini before the app loads it.
class ConfigApply : public testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<MainApp> app;
  void makeApp() {
    MainAppEnv env;
    env.adapters = &adapters;
    // Captures this, so the path always points into the fixture's dir.
    env.configPath = [this] { return dir.file("config.ini"); };
    env.startTick = false;
    app = std::make_unique<MainApp>(env);
  }
  FakeAdapters adapters;
};

// With no config.ini, the path is logged, one "BAD CONFIG FORMAT." line follows, and lookups
// return the caller's default.
TEST_F(ConfigApply, MissingFileMeansDefaults) {
  testing::internal::CaptureStdout();
  makeApp();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(log, "-- CONFIG PATH: " + dir.file("config.ini")), 1);
  EXPECT_EQ(countLines(log, "BAD CONFIG FORMAT. "), 1);
  EXPECT_EQ(app->getValue("web_port", "8080"), "8080");
}

// A save writes the posted bytes unchanged (comment, CRLF, blanks) and replaces the store whole,
// so ignore, absent from the new text, is gone.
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

// The file on disk is always one whole text, the old or the new, whatever happens during a save.
TEST_F(ConfigApply, InterruptedSaveLeavesAWholeFile) {
  const std::string old = "web_port=9000\ndestination=srt://10.0.0.1:9000\n";
  dir.write("config.ini", old);
  // What a save killed between write and rename leaves behind.
  dir.write("config.ini.tmp-99999-0", "web_port=91");
  makeApp();
  EXPECT_EQ(app->getValue("destination", ""), "srt://10.0.0.1:9000");

  // A save that cannot be written whole (the file size limit stands in for a full disk).
  bool capped = false;
  {
    testing::internal::CaptureStdout();
    bool applied = false;
    {
      FileSizeCap cap(64 * 1024);  // the captured log, a file too, stays well below it
      // active() is false where no size limit can be set; the full-disk part is then skipped and
      // the test ends with a skip.
      capped = cap.active();
      // One 100 KiB line of slashes is a comment, so the text is valid but larger than the 64 KiB
      // cap.
      const std::string comments(100 * 1024, '/');
      if (capped) applied = app->applyConfigText("web_port=9100\ndestination=srt://10.0.0.2:9000\n" + comments, true);
    }
    std::string log = testing::internal::GetCapturedStdout();
    if (capped) {
      EXPECT_FALSE(applied);
      EXPECT_EQ(countLines(log, "-- ERROR: config not saved"), 1) << log;
      EXPECT_EQ(countLines(log, "-- CONFIG SAVED--"), 0);
      EXPECT_EQ(readFile(dir.file("config.ini")), old);
      EXPECT_EQ(app->getValue("destination", ""), "srt://10.0.0.1:9000");  // nothing changed in force either
    }
  }

  // A save that works replaces the file whole and leaves no temporary file of its own.
  const std::string fresh = "web_port=9100\ndestination=srt://10.0.0.2:9000\n";
  EXPECT_TRUE(app->applyConfigText(fresh, true));
  EXPECT_EQ(readFile(dir.file("config.ini")), fresh);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  // The save's own temporary file is gone, while the leftover from before is left alone.
  EXPECT_EQ(files, 2);  // config.ini and the leftover
  // Skips only after the rest of the test has run, so the successful save is checked either way.
  if (!capped) GTEST_SKIP() << "no file size limit on this system: the save to a full disk was not tried";
}

// A text of only a comment, a blank line and a header has no entries: it is refused and its first
// line is logged after "BAD CONFIG FORMAT. ". The file and the store stay as they were.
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
