#include "web/documents.h"

#include <vector>

#include "core/utils.h"

uint64_t fnv1a64(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string statDocument(bool running, unsigned battery) {
  return std::string("{ \"HTML_STAT\" :\"*****\", \"IS_RUNNING\" :") + (running ? "true" : "false") +
         ", \"BatteryLifePercent\" :" + std::to_string(battery) + "}";
}

namespace {

std::string stringMember(const std::string& key, const std::string& value) {
  return "\"" + key + "\": \"" + value + "\"";
}

std::string rawMember(const std::string& key, const std::string& value) { return "\"" + key + "\":" + value; }

std::string intArray(const std::vector<int32_t>& values) {
  std::vector<std::string> items;
  items.reserve(values.size());
  for (int32_t v : values) items.push_back(std::to_string(v));
  return "[" + joinTexts(items, ",") + "]";
}

std::string object(const std::vector<std::string>& members) { return "{ " + joinTexts(members, ",") + "}"; }

}  // namespace

std::string stateDocument(bool running, const InterfaceList& interfaces, const TrafficMap& traffic, unsigned battery,
                          const std::string& logsJson) {
  std::vector<std::string> ifaces;
  for (const auto& [name, address] : interfaces) {
    std::vector<std::string> members{stringMember("id", std::to_string(fnv1a64(name))),
                                     stringMember("title", jsonEscape(name)), stringMember("ip", jsonEscape(address))};
    auto it = traffic.find(name);
    if (it != traffic.end()) {
      members.push_back(rawMember("out_kbs", intArray(it->second.outHistory)));
      members.push_back(rawMember("in_kbs", intArray(it->second.inHistory)));
    }
    ifaces.push_back(object(members));
  }
  std::vector<std::string> top{rawMember("is_running", running ? "1" : "0"),
                               rawMember("ifaces", "[" + joinTexts(ifaces, ",") + "]"),
                               rawMember("battery_live", std::to_string(battery)), rawMember("logs", logsJson)};
  return "{" + joinTexts(top, ",") + "}";
}

std::string fakeStateDocument(int32_t counter, bool running, unsigned battery) {
  const bool odd = counter % 2 != 0;
  const std::string out = odd ? "[1024, 512, 256, 1024, 512, 256, 1024, 512, 256,1024]"
                              : "[256, 1512, 256, 1024, 512, 256,1024, 1024, 512, 256, 512, 789,300]";
  const std::string in =
      odd ? "[256, 512, 1024, 512, 256, 2034]" : "[1024, 512, 256, 2034, 256, 122,2034, 256, 122,300,488]";
  std::vector<std::string> ifaces;
  for (int i = 0; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    std::vector<std::string> members{stringMember("id", "fakeid_" + n),
                                     stringMember("title", (i % 2 ? "Virtual Box Host-Only -" : "Enternet-") + n),
                                     stringMember("ip", "111.899.902.10" + n)};
    const bool hasOut = i >= 1 && i <= 5;
    const bool hasIn = i % 2 == 1 || i == 6;
    if (hasOut) members.push_back(rawMember("out_kbs", out));
    if (hasIn) members.push_back(rawMember("in_kbs", in));
    ifaces.push_back(object(members));
  }
  std::vector<std::string> top{rawMember("is_running", running ? "1" : "0"),
                               rawMember("ifaces", "[" + joinTexts(ifaces, ",") + "]"),
                               rawMember("battery_live", std::to_string(battery))};
  return "{" + joinTexts(top, ",") + "}";
}
