#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "stream/srturl.h"

using ConfigMap = std::unordered_map<std::string, std::string>;

// Parses a configuration text: "key = value" lines, "//" comments, first entry of a key wins.
// A UTF-8 byte-order mark is skipped and LF, CRLF and CR all end lines. With `log`, every
// accepted entry is logged with "[map] " (control characters escaped).
ConfigMap parseConfigText(const std::string& text, bool log = true);

// Secret settings: `api_token` and every key ending in "passphrase" (lower-cased keys). Their
// values never reach a log line or an API answer; the mask stands in for them.
bool isSecretKey(const std::string& key);
extern const char* const kSecretMask;  // one fixed mask, whatever the secret's length

// `text` with the value of every secret setting line replaced by `replace(key, value)`; everything
// else (comments, order, line ends) stays byte for byte.
std::string rewriteSecrets(const std::string& text,
                           const std::function<std::string(const std::string& key, const std::string& value)>& replace);

// `text` with every secret value masked, for logs and the API.
std::string maskSecrets(const std::string& text);

// A posted text in which a masked secret stands for the value of that key in `stored` (the saved
// text), as the dashboard's editor sends back what it was given. False, naming the key in `problem`,
// when a mask stands for a secret that is not stored.
bool unmaskSecrets(const std::string& posted, const std::string& stored, std::string& text, std::string& problem);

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
