#include "app/configstore.h"

#include <set>

#include "core/log.h"
#include "core/utils.h"
#include "platform/net.h"

namespace {
// Every key the agent reads by name; interface names come on top of these.
const std::set<std::string> kKnownKeys = {
    "web_port",       "srt_port",     "destination",     "q_limit_mb",        "ignore",      "check_iface_period_sec",
    "in_wait_ms",     "srt_latency",  "backup",          "web_bind",          "web_hosts",   "api_token",
    "srt_passphrase", "srt_pbkeylen", "link_passphrase", "link_max_delay_ms", "max_callers", "in_wait_max_ms"};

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
    if (next < text.size()) next += text.compare(next, 2, "\r\n") == 0 ? 2 : 1;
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

bool parseDestination(const std::string& text, std::string& host, int& port) {
  if (!startsWith(text, "srt://")) return false;
  std::string rest = text.substr(6);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr addr{};
  if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &addr) != 1) return false;
  int number = 0;
  if (!parseDecimal(rest.substr(colon + 1), number) || number < 1 || number > 65535) return false;
  host = rest.substr(0, colon);
  port = number;
  return true;
}

bool settingRange(const std::string& key, int& min, int& max) {
  struct Range {
    const char* key;
    int min, max;
  };
  static const Range kRanges[] = {
      {"web_port", 0, 65535},  // 0: any free port, logged at start
      {"srt_port", 1, 65535},           {"q_limit_mb", 0, 2047},   {"check_iface_period_sec", 1, 86400},
      {"in_wait_ms", 1, 60000},         {"srt_latency", 0, 60000}, {"srt_pbkeylen", 0, 32},
      {"link_max_delay_ms", 20, 60000}, {"max_callers", 1, 1000},  {"in_wait_max_ms", 1, 60000},
  };
  for (const Range& r : kRanges)
    if (key == r.key) {
      min = r.min;
      max = r.max;
      return true;
    }
  return false;
}

std::string configProblem(const std::string& text) {
  for (unsigned char c : text)
    if (!isTextByte(c)) return "not a configuration text (control bytes)";
  ConfigMap map = parseConfigText(text, false);
  if (map.empty()) return "no usable line";
  bool known = false;
  for (const auto& [key, value] : map) {
    std::string host;
    int port = 0;
    if (kKnownKeys.count(key) || parseDestination(value, host, port)) known = true;
    if (isSecretKey(key)) continue;  // a secret is no destination, whatever it looks like
    if ((key == "destination" || startsWith(value, "srt://")) && !parseDestination(value, host, port))
      return key + " does not parse as srt://<IPv4 address>:<port>: " + value;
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
