#include "app/configstore.h"

#include <set>

#include "core/log.h"
#include "core/utils.h"
#include "platform/net.h"

namespace {
// Every key the agent reads by name; interface names come on top of these.
const std::set<std::string> kKnownKeys = {
    "web_port",       "srt_port",     "destination",     "q_limit_mb",        "ignore",        "check_iface_period_sec",
    "in_wait_ms",     "srt_latency",  "backup",          "web_bind",          "web_hosts",     "api_token",
    "srt_passphrase", "srt_pbkeylen", "link_passphrase", "link_max_delay_ms", "in_wait_max_ms"};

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
}  // namespace

ConfigMap parseConfigText(const std::string& text, bool log) {
  ConfigMap map;
  for (const std::string& line : splitText(lineEndsToLf(text), "\n")) {
    if (startsWith(line, "//")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = toLowerText(trimText(line.substr(0, eq)));
    std::string value = trimText(line.substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    if (log) LOG("[map] " + printableText(key) + "=" + printableText(value));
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
      {"srt_port", 1, 65535},           {"q_limit_mb", 0, 2047},      {"check_iface_period_sec", 1, 86400},
      {"in_wait_ms", 1, 60000},         {"srt_latency", 0, 60000},    {"srt_pbkeylen", 0, 32},
      {"link_max_delay_ms", 20, 60000}, {"in_wait_max_ms", 1, 60000},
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
