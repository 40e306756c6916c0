/*
 * Checks configuration text and keeps the settings in force. configProblem decides whether a
 * posted text may replace the settings at all. configWarnings runs each line through
 * readSettingLine, then through either the first matching row of kValueChecks or
 * unknownKeyWarning, and turns each oddity into one sentence. kKnownKeys and kNumericSettings are
 * the tables that both paths, isKnownSetting and settingRange all read. ConfigStore swaps a whole
 * immutable map under a mutex, so get looks up a snapshot without holding the lock.
 */
#include "app/configstore.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/utils.h"
#include "platform/net.h"
#include "stream/chunkqueue.h"

namespace {
// Every key the agent reads by name; interface names come on top of these.
const std::set<std::string> kKnownKeys = {
    "web_port",       "srt_port",     "destination",     "q_limit_mb",        "ignore",      "check_iface_period_sec",
    "in_wait_ms",     "srt_latency",  "backup",          "web_bind",          "web_hosts",   "api_token",
    "srt_passphrase", "srt_pbkeylen", "link_passphrase", "link_max_delay_ms", "max_callers", "in_wait_max_ms",
    "autostart",      "log_level"};

// The whole numbers the agent reads: what a value that does not convert falls back to, and the range
// a value must lie in. `autostart` has no fixed default: the agent's command line may set it.
struct NumericSetting {
  const char* key;
  int defaultValue;
  int min, max;
};
// Only autostart carries this mark. numberWarning then says "the default is used" instead of a
// number, and -1 lies outside autostart's range of 0 to 1.
constexpr int kNoFixedDefault = -1;
const NumericSetting kNumericSettings[] = {
    {"web_port", 8080, 0, 65535},  // 0: any free port, logged at start
    {"srt_port", 9001, 1, 65535},           {"q_limit_mb", 10, 0, 2047},    {"check_iface_period_sec", 20, 1, 86400},
    {"in_wait_ms", 120, 1, 60000},          {"srt_latency", 120, 0, 60000}, {"srt_pbkeylen", 0, 0, 32},
    {"link_max_delay_ms", 1000, 20, 60000}, {"max_callers", 16, 1, 1000},   {"in_wait_max_ms", 1000, 1, 60000},
    {"autostart", kNoFixedDefault, 0, 1},
};

// What a warning may show of a value: printable, and short.
std::string quotedValue(const std::string& value) {
  // A value longer than 60 characters is cut to its first 60 plus "...", and only then made
  // printable, so a 100-character value shows 63 characters between the quotes.
  constexpr size_t kShown = 60;
  std::string shown = printableText(value.size() > kShown ? value.substr(0, kShown) + "..." : value);
  return "\"" + shown + "\"";
}

// Levenshtein distance kept in one row: after pass i, row[j] is the distance between the first i
// characters of a and the first j of b, and `diagonal` holds the previous pass's row[j-1]. For
// example, "backp" against "backup" gives 1, one insertion.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // These are, in order, deletion (from above), insertion (from the left), and match or
      // substitution (from the diagonal).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean backup?)" for a key a letter or two away from a setting; empty otherwise.
std::string didYouMean(const std::string& key) {
  // A key shorter than 4 characters gets no suggestion.
  if (key.size() < 4) return "";
  const std::string* closest = nullptr;
  // Starting at 3 with a strict "<" means only a known key 1 or 2 edits away is suggested, and a
  // tie keeps the first in the set's alphabetical order.
  size_t best = 3;
  for (const std::string& known : kKnownKeys) {
    size_t distance = editDistance(key, known);
    if (distance < best) {
      best = distance;
      closest = &known;
    }
  }
  return closest ? " (did you mean " + *closest + "?)" : "";
}

// Tab, newline, CR and every byte from 0x20 up count as text, so DEL and UTF-8 bytes above 0x7F
// pass.
bool isTextByte(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The match is exact: a key must already be lower-cased to be found.
bool isKnownSetting(const std::string& key) { return kKnownKeys.count(key) != 0; }

// On false, min and max are left untouched, so callers preset them; intSetting presets the full
// int range.
bool settingRange(const std::string& key, int& min, int& max) {
  for (const NumericSetting& r : kNumericSettings)
    if (key == r.key) {
      min = r.min;
      max = r.max;
      return true;
    }
  return false;
}

// Returns the first problem found, in this order: control bytes, nothing parsed, an unparsable
// destination, no known setting, a bad web_port, a bad web_bind. Other numeric settings are never
// refused here; they are only warned about.
std::string configProblem(const std::string& text) {
  for (char c : text)
    if (!isTextByte(static_cast<unsigned char>(c))) return "not a configuration text (control bytes)";
  ConfigMap map = parseConfigText(text, false);
  if (map.empty()) return "no usable line";
  bool known = false;
  for (const auto& [key, value] : map) {
    std::string host;
    int port = 0;
    // A line whose value parses as a destination counts as known too, so a text holding only
    // per-interface destinations passes.
    if (kKnownKeys.count(key) || parseDestination(value, host, port)) known = true;
    if (isSecretKey(key)) continue;  // a secret is no destination, whatever it looks like
    if ((key == "destination" || startsWith(value, "srt://")) && !parseDestination(value, host, port))
      return key + " does not parse as srt://<IPv4 address or host name>:<port>: " + value;
  }
  if (!known) return "no known setting";
  auto it = map.find("web_port");
  int port = 0;
  if (it != map.end() && (!parseDecimal(it->second, port) || port < 0 || port > 65535))
    return "web_port must be a whole number from 0 to 65535: " + it->second;
  it = map.find("web_bind");
  // in6_addr is large enough for either result. The parsed address is thrown away: only
  // inet_pton's return of 1 for success matters.
  in6_addr any{};
  if (it != map.end() && inet_pton(AF_INET, it->second.c_str(), &any) != 1 &&
      inet_pton(AF_INET6, it->second.c_str(), &any) != 1)
    return "web_bind must be an IP address: " + it->second;
  return "";
}

// The map is moved into its shared block before the lock is taken, so the lock covers only the
// pointer swap. A reader still holding the old pointer keeps the old map alive.
void ConfigStore::replace(ConfigMap map) {
  auto fresh = std::make_shared<const ConfigMap>(std::move(map));
  std::lock_guard<std::mutex> lock(mutex_);
  map_ = std::move(fresh);
}

std::string ConfigStore::get(const std::string& key, const std::string& defaultValue) const {
  std::shared_ptr<const ConfigMap> map;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the shared_ptr copy is made under the lock; the lookup and the copying of the value run
    // outside it.
    map = map_;
  }
  // The key is lower-cased, so stored keys must be lower-case to be found.
  auto it = map->find(toLowerText(key));
  return it == map->end() ? defaultValue : it->second;
}

namespace {

// A "key = value" line as the warnings see it.
struct SettingLine {
  std::string at;  // "line N: "
  std::string key;
  std::string value;
  std::string shownKey;
};

// Reads line `number` as a setting; false when it is none to look at further, with what to tell of
// it in `warning` (empty for a blank or comment line).
bool readSettingLine(const std::string& line, size_t number, std::map<std::string, size_t>& firstLine,
                     SettingLine& setting, std::string& warning) {
  // `number` is 1-based: the caller passes its index plus one.
  const std::string at = "line " + std::to_string(number) + ": ";
  // Empty lines and lines starting with "//" return false with no warning.
  if (line.empty() || startsWith(line, "//")) return false;
  size_t eq = line.find('=');
  if (eq == std::string::npos) {
    warning = at + quotedValue(line) + " is not \"key = value\": it is ignored";
    return false;
  }
  // The line is split at its first '=', so a value may itself contain '='. For example, "Backup =
  // 2" gives key "backup" and value "2".
  setting = {at, toLowerText(trimText(line.substr(0, eq))), trimText(line.substr(eq + 1)), ""};
  setting.shownKey = printableText(setting.key);
  if (setting.key.empty()) {
    warning = at + "no key before \"=\": the line is ignored";
    return false;
  }
  if (setting.value.empty()) {
    warning = at + setting.shownKey + " has no value: the line is ignored";
    return false;
  }
  // Only lines that got this far claim a key. A line with an empty value does not, so a later line
  // with a value counts as the first.
  auto [first, isFirst] = firstLine.emplace(setting.key, number);
  if (!isFirst) {
    warning =
        at + setting.shownKey + " is set again: the first value (line " + std::to_string(first->second) + ") is used";
    return false;
  }
  return true;
}

// A key the agent does not read: a per-interface destination, or a mistake.
std::string unknownKeyWarning(const SettingLine& s, const std::set<std::string>& interfaces) {
  std::string host;
  int port = 0;
  const bool looksLikeDestination =
      parseDestination(startsWith(s.value, "srt://") ? s.value : "srt://" + s.value, host, port);
  // An interface key with a destination value is the expected case and gives no warning.
  if (interfaces.count(s.key)) {
    if (looksLikeDestination) return "";
    return s.at + s.shownKey + " = " + quotedValue(s.value) +
           " is no destination (srt://host:port): the interface uses the default destination";
  }
  if (looksLikeDestination)
    return s.at + s.shownKey + " is no setting and no interface of this machine now" + didYouMean(s.key) +
           ": its destination serves only an interface of that name";
  return s.at + "unknown setting " + s.shownKey + didYouMean(s.key) + ": the line is ignored";
}

// Among secret keys, only the two passphrases are checked here. The value itself never appears in
// the message, and since this row comes first in kValueChecks, a secret never reaches a check that
// quotes it.
std::string secretWarning(const SettingLine& s) {
  // libsrt takes 10 to 79 characters; its refusal would only show once the secret is used.
  if ((s.key == "srt_passphrase" || s.key == "link_passphrase") && (s.value.size() < 10 || s.value.size() > 79))
    return s.at + s.shownKey + " needs 10 to 79 characters: libsrt refuses it (" +
           (s.key == "srt_passphrase" ? "the listener stays down)" : "no link can connect)");
  return "";
}

std::string logLevelWarning(const SettingLine& s) {
  LogLevel level;
  if (parseLogLevel(s.value, level)) return "";
  return s.at + "log_level = " + quotedValue(s.value) + " is not error, warning, info or debug: every line is written";
}

std::string destinationWarning(const SettingLine& s) {
  std::string host;
  int port = 0;
  if (parseDestination(s.value, host, port)) return "";
  return s.at + "destination = " + quotedValue(s.value) + " is not srt://host:port: " + kDefaultDestination +
         " is used";
}

std::string backupWarning(const SettingLine& s) {
  // backup is not in kNumericSettings, so this is its only range check. For example, "backup = 0"
  // gives "is below 1: 1 is used".
  const int most = ChunkQueues::kMaxLevels;
  int number = 0;
  if (!parseDecimal(s.value, number))
    return s.at + "backup = " + quotedValue(s.value) + " is not a whole number: 1 is used";
  if (number < 1) return s.at + "backup = " + s.value + " is below 1: 1 is used";
  if (number > most)
    return s.at + "backup = " + s.value + " is above " + std::to_string(most) + ": " + std::to_string(most) +
           " is used";
  return "";
}

// The whole numbers of kNumericSettings; other settings take any value.
std::string numberWarning(const SettingLine& s) {
  // Returns at the first row whose key matches; keys absent from the table get no warning. For
  // example, "srt_port = 70000" gives "srt_port = 70000 is outside 1 to 65535: 9001 is used".
  for (const NumericSetting& setting : kNumericSettings) {
    if (s.key != setting.key) continue;
    const std::string fallback = setting.defaultValue == kNoFixedDefault
                                     ? "the default is used"
                                     : std::to_string(setting.defaultValue) + " is used";
    const std::string range = std::to_string(setting.min) + " to " + std::to_string(setting.max);
    int number = 0;
    if (!parseDecimal(s.value, number))
      return s.at + s.shownKey + " = " + quotedValue(s.value) + " is not a whole number (" + range + "): " + fallback;
    if (number < setting.min || number > setting.max)
      return s.at + s.shownKey + " = " + s.value + " is outside " + range + ": " + fallback;
    // srt_pbkeylen passes the 0 to 32 range first. A value such as 20 is then caught here, since
    // only 0, 16, 24 and 32 are allowed.
    if (s.key == "srt_pbkeylen" && number != 0 && number != 16 && number != 24 && number != 32)
      return s.at + "srt_pbkeylen = " + s.value + " is not 16, 24 or 32: libsrt refuses it";
  }
  return "";
}

// How the value of a known setting is checked: the first row whose keys match.
struct ValueCheck {
  bool (*matches)(const std::string& key);
  std::string (*warning)(const SettingLine& setting);
};
// Row order matters, because only the first matching row runs. The last row matches every key, so
// each known key that no earlier row takes goes to numberWarning.
const ValueCheck kValueChecks[] = {
    {[](const std::string& key) { return isSecretKey(key); }, secretWarning},
    {[](const std::string& key) { return key == "log_level"; }, logLevelWarning},
    {[](const std::string& key) { return key == "destination"; }, destinationWarning},
    {[](const std::string& key) { return key == "backup"; }, backupWarning},
    {[](const std::string&) { return true; }, numberWarning},
};

std::string knownKeyWarning(const SettingLine& setting) {
  for (const ValueCheck& check : kValueChecks)
    if (check.matches(setting.key)) return check.warning(setting);
  return "";
}

}  // namespace

// Interface names are trimmed and lower-cased in the same way readSettingLine treats keys, so the
// two compare equal. firstLine is shared across all lines to catch keys set twice. Warnings come
// out in line order.
std::vector<std::string> configWarnings(const std::string& text, const std::vector<std::string>& interfaceNames) {
  std::set<std::string> interfaces;
  for (const std::string& name : interfaceNames) interfaces.insert(toLowerText(trimText(name)));
  std::vector<std::string> warnings;
  std::map<std::string, size_t> firstLine;  // key -> line it was first set on
  const std::vector<std::string> lines = configLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    SettingLine setting;
    std::string warning;
    if (readSettingLine(lines[i], i + 1, firstLine, setting, warning))
      warning = kKnownKeys.count(setting.key) ? knownKeyWarning(setting) : unknownKeyWarning(setting, interfaces);
    if (!warning.empty()) warnings.push_back(warning);
  }
  return warnings;
}
