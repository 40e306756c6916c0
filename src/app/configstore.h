#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/configtext.h"
#include "stream/srturl.h"

// Why a posted text must not replace the settings in force (it would leave the agent unreachable
// or sending nowhere); empty when it may. Parses silently.
std::string configProblem(const std::string& text);

// Whether the agent reads `key` (lower-cased) as a setting; other keys name interfaces.
bool isKnownSetting(const std::string& key);

// What an operator should know of a configuration text that is used all the same: lines that are
// ignored (no "=", no value, a key set twice, an unknown key), values that fall back to a default or
// that libsrt will refuse, and per-interface destinations for no interface among `interfaceNames`.
// One plain sentence each, starting with its line number; secrets are never shown.
std::vector<std::string> configWarnings(const std::string& text, const std::vector<std::string>& interfaceNames);

// The range a numeric setting must lie in; false for keys without one.
bool settingRange(const std::string& key, int& min, int& max);

// The settings in force. Replaced whole, so a reader sees either the old or the new map.
class ConfigStore {
 public:
  void replace(ConfigMap map);
  std::string get(const std::string& key, const std::string& defaultValue) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ConfigMap> map_ = std::make_shared<const ConfigMap>();  // guarded by mutex_
};
