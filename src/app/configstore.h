#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

using ConfigMap = std::unordered_map<std::string, std::string>;

// Parses a configuration text: "key = value" lines, "//" comments, first entry of a key wins.
// Every accepted entry is logged with "[map] ".
ConfigMap parseConfigText(const std::string& text);

// The settings in force. Replaced whole, so a reader sees either the old or the new map.
class ConfigStore {
 public:
  void replace(ConfigMap map);
  std::string get(const std::string& key, const std::string& defaultValue) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ConfigMap> map_ = std::make_shared<const ConfigMap>();  // guarded by mutex_
};
