#include "app/configstore.h"

#include "core/log.h"
#include "core/utils.h"

ConfigMap parseConfigText(const std::string& text) {
  ConfigMap map;
  for (const std::string& line : splitText(text, "\n")) {
    if (startsWith(line, "//")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = toLowerText(trimText(line.substr(0, eq)));
    std::string value = trimText(line.substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    LOG("[map] " + key + "=" + value);
    map.emplace(key, value);  // keeps the first entry of a key
  }
  return map;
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
