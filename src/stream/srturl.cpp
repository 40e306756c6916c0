#include "stream/srturl.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/utils.h"
#include "platform/net.h"

const char* const kDefaultDestination = "srt://127.0.0.1:9000";

namespace {

// Splits "host:port" at the last ':'.
bool splitAtPort(const std::string& text, std::string& host, std::string& port) {
  // Splitting at the last ':' means "a:b:9000" gives host "a:b" and port text "9000". A text
  // ending in ':' gives an empty port text, and one starting with ':' gives an empty host.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// `lowest` sets the smallest accepted port: 1 for URIs, and 0 for settings, where 0 is allowed.
bool readPort(const std::string& text, int lowest, int& port) {
  int number = 0;
  if (!parseDecimal(text, number) || number < lowest || number > 65535) return false;
  port = number;
  return true;
}

// Letters, digits, '-' and '_' in dot-separated labels; the last label not all digits, so a
// mistyped address ("10.1.1") is not taken for a name.
bool isHostName(const std::string& host) {
  // 253 characters for the whole name and 63 per label are the DNS limits.
  if (host.empty() || host.size() > 253) return false;
  std::vector<std::string> labels;
  size_t from = 0;
  // Each '.' closes a label, so "a..b" or a trailing dot leaves an empty label, which the check
  // below rejects.
  for (size_t at; (at = host.find('.', from)) != std::string::npos; from = at + 1)
    labels.push_back(host.substr(from, at - from));
  labels.push_back(host.substr(from));
  for (const std::string& label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  const std::string& last = labels.back();
  // "10.1.1" fails here because its last label is all digits. "cam-1.local" passes.
  return !std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

bool parseHostPort(const std::string& uri, const std::string& scheme, std::string& host, int& port) {
  if (!startsWith(uri, scheme)) return false;
  std::string rest = uri.substr(scheme.size());
  std::string portText;
  if (!splitAtPort(rest.substr(0, rest.find('?')), host, portText)) return false;
  return readPort(portText, 1, port);
}

bool parseDestination(const std::string& text, std::string& host, int& port) {
  std::string name, portText;
  if (!startsWith(text, "srt://") || !splitAtPort(text.substr(6), name, portText)) return false;
  in_addr addr{};
  // inet_pton accepts only a dotted-quad address, and names are not looked up, so an unknown but
  // well-formed name still passes.
  if (inet_pton(AF_INET, name.c_str(), &addr) != 1 && !isHostName(name)) return false;
  if (!readPort(portText, 1, port)) return false;
  host = name;
  return true;
}

bool readDestinationSetting(const std::string& text, std::string& host, int& port) {
  std::string rest = text;
  eraseFirst(rest, "srt://");
  std::string name, portText;
  // Exactly one ':' rules out IPv6 text and doubled ports, and it also means splitAtPort cannot
  // fail after this check.
  if (std::count(rest.begin(), rest.end(), ':') != 1 || !splitAtPort(rest, name, portText)) return false;
  if (!readPort(portText, 0, port)) return false;
  // The host is trimmed but not otherwise checked, so it may be empty.
  host = trimText(name);
  return true;
}
