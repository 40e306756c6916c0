/*
 * Turns configuration text into key and value maps and rewrites the values of secret settings
 * (api_token and keys ending in "passphrase") without touching any other byte. parseConfigText
 * reads lines through configLines, which first normalises line ends, and keeps the first entry of
 * each key. rewriteSecrets instead walks the original text, copying the byte-order mark and every
 * line end as found and passing each line to rewriteLine. maskSecrets and unmaskSecrets differ
 * only in the replacement they give it: the mask, or the stored value for a masked secret.
 */
#include "core/configtext.h"

#include "core/log.h"
#include "core/utils.h"

namespace {
// A leading UTF-8 byte-order mark is dropped and CR LF or a lone CR both become LF; for example
// "a\r\nb\rc" becomes "a\nb\nc".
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

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// What a log line or an answer may show of a setting's value.
std::string shownValue(const std::string& key, const std::string& value) {
  return isSecretKey(key) ? kSecretMask : value;
}

// Rewrites one line (without its line end) as rewriteSecrets does.
std::string rewriteLine(const std::string& line,
                        const std::function<std::string(const std::string& key, const std::string& value)>& replace) {
  // The comment test uses the trimmed line, so an indented "//" line is left unchanged as well.
  std::string trimmed = trimText(line);
  if (startsWith(trimmed, "//")) return line;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return line;
  // The key is trimmed and lower-cased as parseConfigText does, so "API_Token = x" counts as a
  // secret.
  std::string key = toLowerText(trimText(line.substr(0, eq)));
  if (!isSecretKey(key)) return line;
  // The value span leaves out surrounding spaces and tabs so they survive; for "api_token =  abc "
  // only "abc" goes to replace, and "api_token =  " and " " are kept around its result.
  size_t begin = eq + 1;
  size_t end = line.size();
  while (begin < end && isBlankByte(line[begin])) ++begin;
  while (end > begin && isBlankByte(line[end - 1])) --end;
  if (begin == end) return line;  // no value: not a setting
  return line.substr(0, begin) + replace(key, line.substr(begin, end - begin)) + line.substr(end);
}
}  // namespace

const char* const kSecretMask = "********";

std::vector<std::string> configLines(const std::string& text) { return splitText(lineEndsToLf(text), "\n"); }

// Expects an already lower-cased key: "db_passphrase" matches by its ending, "passphrase_old" does
// not.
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
  // The byte-order mark is copied to the output unchanged but is not part of the first line.
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  out.append(text, 0, start);
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    out += rewriteLine(text.substr(start, end - start), replace);
    size_t next = end;
    // CR LF is taken as one line end, so no empty line appears between the CR and the LF; a lone
    // CR or LF takes one byte.
    if (next < text.size()) next += text.compare(next, 2, "\r\n") == 0 ? 2u : 1u;
    out.append(text, end, next - end);
    start = next;
  }
  return out;
}

std::string maskSecrets(const std::string& text) {
  return rewriteSecrets(text, [](const std::string&, const std::string&) { return std::string(kSecretMask); });
}

// Stored text is parsed without logging. A posted value other than the mask is kept as a new
// secret. Only the first unresolved key is reported, and its mask stays in `text`.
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
  for (const std::string& line : configLines(text)) {
    if (startsWith(line, "//")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = toLowerText(trimText(line.substr(0, eq)));
    std::string value = trimText(line.substr(eq + 1));
    // Entries with an empty key or value are skipped, so "port =" sets nothing.
    if (key.empty() || value.empty()) continue;
    if (log) LOG("[map] " + printableText(key) + "=" + printableText(shownValue(key, value)));
    map.emplace(key, value);  // keeps the first entry of a key
  }
  return map;
}
