#pragma once
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// The configuration text as both the settings and the control server read it: "key = value" lines,
// and which of them are secrets.

using ConfigMap = std::unordered_map<std::string, std::string>;

// The text's lines: a UTF-8 byte-order mark is skipped and LF, CRLF and CR all end lines.
std::vector<std::string> configLines(const std::string& text);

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
