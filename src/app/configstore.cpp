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
  constexpr size_t kShown = 60;
  std::string shown = printableText(value.size() > kShown ? value.substr(0, kShown) + "..." : value);
  return "\"" + shown + "\"";
}

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean backup?)" for a key a letter or two away from a setting; empty otherwise.
std::string didYouMean(const std::string& key) {
  if (key.size() < 4) return "";
  const std::string* closest = nullptr;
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

std::string lineEndsToLf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out += '\n';  // a lone CR ends a line; CR LF is one line end
    }
  }
  return out;
}

bool isTextByte(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// What a log line or an answer may show of a setting's value.
std::string shownValue(const std::string& key, const std::string& value) {
  return isSecretKey(key) ? kSecretMask : value;
}

// Rewrites one line (without its line end) as rewriteSecrets does.
std::string rewriteLine(const std::string& line,
                        const std::function<std::string(const std::string& key, const std::string& value)>& replace) {
  std::string trimmed = trimText(line);
  if (startsWith(trimmed, "//")) return line;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return line;
  std::string key = toLowerText(trimText(line.substr(0, eq)));
  if (!isSecretKey(key)) return line;
  size_t begin = eq + 1;
  size_t end = line.size();
  while (begin < end && isBlankByte(line[begin])) ++begin;
  while (end > begin && isBlankByte(line[end - 1])) --end;
  if (begin == end) return line;  // no value: not a setting
  return line.substr(0, begin) + replace(key, line.substr(begin, end - begin)) + line.substr(end);
}
}  // namespace

const char* const kSecretMask = "********";

bool isSecretKey(const std::string& key) {
  static const std::string kEnd = "passphrase";
  return key == "api_token" ||
         (key.size() >= kEnd.size() && key.compare(key.size() - kEnd.size(), kEnd.size(), kEnd) == 0);
}

std::string rewriteSecrets(
    const std::string& text,
    const std::function<std::string(const std::string& key, const std::string& value)>& replace) {
  std::string out;
  out.reserve(text.size());
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  out.append(text, 0, start);
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    out += rewriteLine(text.substr(start, end - start), replace);
    size_t next = end;
    if (next < text.size()) next += text.compare(next, 2, "\r\n") == 0 ? 2u : 1u;
    out.append(text, end, next - end);
    start = next;
  }
  return out;
}

std::string maskSecrets(const std::string& text) {
  return rewriteSecrets(text, [](const std::string&, const std::string&) { return std::string(kSecretMask); });
}

bool unmaskSecrets(const std::string& posted, const std::string& stored, std::string& text, std::string& problem) {
  ConfigMap saved = parseConfigText(stored, false);
  problem.clear();
  text = rewriteSecrets(posted, [&](const std::string& key, const std::string& value) {
    if (value != kSecretMask) return value;
    auto it = saved.find(key);
    if (it != saved.end()) return it->second;
    if (problem.empty()) problem = key + " is the mask " + kSecretMask + " but no " + key + " is saved";
    return value;
  });
  return problem.empty();
}

ConfigMap parseConfigText(const std::string& text, bool log) {
  ConfigMap map;
  for (const std::string& line : splitText(lineEndsToLf(text), "\n")) {
    if (startsWith(line, "//")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = toLowerText(trimText(line.substr(0, eq)));
    std::string value = trimText(line.substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    if (log) LOG("[map] " + printableText(key) + "=" + printableText(shownValue(key, value)));
    map.emplace(key, value);  // keeps the first entry of a key
  }
  return map;
}

bool isKnownSetting(const std::string& key) { return kKnownKeys.count(key) != 0; }

bool settingRange(const std::string& key, int& min, int& max) {
  for (const NumericSetting& r : kNumericSettings)
    if (key == r.key) {
      min = r.min;
      max = r.max;
      return true;
    }
  return false;
}

std::string configProblem(const std::string& text) {
  for (char c : text)
    if (!isTextByte(static_cast<unsigned char>(c))) return "not a configuration text (control bytes)";
  ConfigMap map = parseConfigText(text, false);
  if (map.empty()) return "no usable line";
  bool known = false;
  for (const auto& [key, value] : map) {
    std::string host;
    int port = 0;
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
  in6_addr any{};
  if (it != map.end() && inet_pton(AF_INET, it->second.c_str(), &any) != 1 &&
      inet_pton(AF_INET6, it->second.c_str(), &any) != 1)
    return "web_bind must be an IP address: " + it->second;
  return "";
}

void ConfigStore::replace(ConfigMap map) {
  auto fresh = std::make_shared<const ConfigMap>(std::move(map));
  std::lock_guard<std::mutex> lock(mutex_);
  map_ = std::move(fresh);
}

std::string ConfigStore::get(const std::string& key, const std::string& defaultValue) const {
  std::shared_ptr<const ConfigMap> map;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    map = map_;
  }
  auto it = map->find(toLowerText(key));
  return it == map->end() ? defaultValue : it->second;
}

std::vector<std::string> configWarnings(const std::string& text, const std::vector<std::string>& interfaceNames) {
  std::set<std::string> interfaces;
  for (const std::string& name : interfaceNames) interfaces.insert(toLowerText(trimText(name)));
  std::vector<std::string> warnings;
  std::map<std::string, size_t> firstLine;  // key -> line it was first set on
  const std::vector<std::string> lines = splitText(lineEndsToLf(text), "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string at = "line " + std::to_string(i + 1) + ": ";
    if (line.empty() || startsWith(line, "//")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      warnings.push_back(at + quotedValue(line) + " is not \"key = value\": it is ignored");
      continue;
    }
    const std::string key = toLowerText(trimText(line.substr(0, eq)));
    const std::string value = trimText(line.substr(eq + 1));
    const std::string shownKey = printableText(key);
    if (key.empty()) {
      warnings.push_back(at + "no key before \"=\": the line is ignored");
      continue;
    }
    if (value.empty()) {
      warnings.push_back(at + shownKey + " has no value: the line is ignored");
      continue;
    }
    auto [first, isFirst] = firstLine.emplace(key, i + 1);
    if (!isFirst) {
      warnings.push_back(at + shownKey + " is set again: the first value (line " + std::to_string(first->second) +
                         ") is used");
      continue;
    }
    std::string host;
    int port = 0;
    const bool looksLikeDestination =
        parseDestination(startsWith(value, "srt://") ? value : "srt://" + value, host, port);
    if (!kKnownKeys.count(key)) {
      if (interfaces.count(key)) {
        if (!looksLikeDestination)
          warnings.push_back(at + shownKey + " = " + quotedValue(value) +
                             " is no destination (srt://host:port): the interface uses the default destination");
      } else if (looksLikeDestination) {
        warnings.push_back(at + shownKey + " is no setting and no interface of this machine now" + didYouMean(key) +
                           ": its destination serves only an interface of that name");
      } else {
        warnings.push_back(at + "unknown setting " + shownKey + didYouMean(key) + ": the line is ignored");
      }
      continue;
    }
    if (isSecretKey(key)) {
      // libsrt takes 10 to 79 characters; its refusal would only show once the secret is used.
      if ((key == "srt_passphrase" || key == "link_passphrase") && (value.size() < 10 || value.size() > 79))
        warnings.push_back(at + shownKey + " needs 10 to 79 characters: libsrt refuses it (" +
                           (key == "srt_passphrase" ? "the listener stays down)" : "no link can connect)"));
      continue;
    }
    if (key == "log_level") {
      LogLevel level;
      if (!parseLogLevel(value, level))
        warnings.push_back(at + "log_level = " + quotedValue(value) +
                           " is not error, warning, info or debug: every line is written");
      continue;
    }
    if (key == "destination") {
      if (!parseDestination(value, host, port))
        warnings.push_back(at + "destination = " + quotedValue(value) +
                           " is not srt://host:port: " + kDefaultDestination + " is used");
      continue;
    }
    int number = 0;
    if (key == "backup") {
      const int most = ChunkQueues::kMaxLevels;
      if (!parseDecimal(value, number))
        warnings.push_back(at + "backup = " + quotedValue(value) + " is not a whole number: 1 is used");
      else if (number < 1)
        warnings.push_back(at + "backup = " + value + " is below 1: 1 is used");
      else if (number > most)
        warnings.push_back(at + "backup = " + value + " is above " + std::to_string(most) + ": " +
                           std::to_string(most) + " is used");
      continue;
    }
    for (const NumericSetting& setting : kNumericSettings) {
      if (key != setting.key) continue;
      const std::string fallback = setting.defaultValue == kNoFixedDefault
                                       ? "the default is used"
                                       : std::to_string(setting.defaultValue) + " is used";
      const std::string range = std::to_string(setting.min) + " to " + std::to_string(setting.max);
      if (!parseDecimal(value, number))
        warnings.push_back(at + shownKey + " = " + quotedValue(value) + " is not a whole number (" + range +
                           "): " + fallback);
      else if (number < setting.min || number > setting.max)
        warnings.push_back(at + shownKey + " = " + value + " is outside " + range + ": " + fallback);
      else if (key == "srt_pbkeylen" && number != 0 && number != 16 && number != 24 && number != 32)
        warnings.push_back(at + "srt_pbkeylen = " + value + " is not 16, 24 or 32: libsrt refuses it");
    }
  }
  return warnings;
}
