#include "core/access.h"

#include <algorithm>

#include "core/utils.h"

namespace webaccess {

std::string hostName(const std::string& authority) {
  std::string text = toLowerText(trimText(authority));
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    return close == std::string::npos ? text : text.substr(0, close + 1);
  }
  text = text.substr(0, text.find(':'));
  while (!text.empty() && text.back() == '.') text.pop_back();  // "localhost." is localhost
  return text;
}

std::vector<std::string> allowedNames(const std::string& bindAddress, const std::vector<std::string>& localAddresses,
                                      const std::string& extraNames) {
  std::vector<std::string> names{"127.0.0.1", "localhost", "[::1]"};
  auto add = [&](std::string name) {
    name = toLowerText(trimText(name));
    if (name.empty() || name == "0.0.0.0" || name == "::" || name == "[::]") return;
    if (name.find(':') != std::string::npos && name[0] != '[') name = "[" + name + "]";
    names.push_back(name);
  };
  add(bindAddress);
  for (const std::string& a : localAddresses) add(a);
  for (const std::string& n : splitText(extraNames, ",")) add(n);
  return names;
}

bool hostAllowed(const std::string& hostHeader, const std::vector<std::string>& names) {
  if (hostHeader.empty()) return true;
  std::string name = hostName(hostHeader);
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool originAllowed(const std::string& origin, const std::string& hostHeader, const std::vector<std::string>& names) {
  if (origin.empty()) return true;
  std::string text = toLowerText(trimText(origin));
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return false;  // "null" and anything else that names no site
  std::string authority = text.substr(scheme + 3);
  // Same origin: the page came from the very host and port this request is addressed to.
  return !hostHeader.empty() && authority == toLowerText(trimText(hostHeader)) && hostAllowed(hostHeader, names);
}

bool bearerMatches(const std::string& authorization, const std::string& token) {
  static const std::string kScheme = "bearer ";
  if (token.empty() || authorization.size() <= kScheme.size()) return false;
  if (toLowerText(authorization.substr(0, kScheme.size())) != kScheme) return false;
  std::string given = trimText(authorization.substr(kScheme.size()));
  // Every byte is compared whatever the outcome, so the time taken does not tell how much matched.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
  return diff == 0;
}

int64_t FailureThrottle::fail(const std::string& address, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (records_.size() > 4096) {
    // Many addresses at once: keep the memory bounded by forgetting the quiet ones.
    for (auto it = records_.begin(); it != records_.end();)
      it = nowMs - it->second.lastMs > kForgetMs ? records_.erase(it) : std::next(it);
    if (records_.size() > 4096) records_.clear();
  }
  Record& r = records_[address];
  if (nowMs - r.lastMs > kForgetMs) r.failures = 0;
  r.lastMs = nowMs;
  ++r.failures;
  int over = r.failures - kFreeFailures;
  int64_t delayMs = over <= 0 ? 0 : over > 5 ? kMaxDelayMs : std::min<int64_t>(kMaxDelayMs, int64_t{125} << over);
  // The pace of all refusals: each takes the next slot, and one may come early by the burst only.
  paceMs_ = std::max(paceMs_, nowMs);
  int64_t slotMs = paceMs_ - int64_t{kBurst} * kSpacingMs;
  paceMs_ += kSpacingMs;
  return std::max(delayMs, slotMs - nowMs);
}

void FailureThrottle::succeed(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(address);
  if (it == records_.end()) return;
  // The address knows the token: its failures were typing errors, not guesses, and give back
  // their slots of the pace.
  paceMs_ -= int64_t{it->second.failures} * kSpacingMs;
  records_.erase(it);
}

}  // namespace webaccess
