#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Who may use the control routes (and read the endpoint's figures): the API token, and the names a
// request may use for this machine.
namespace webaccess {

// The host part of a Host header or of an origin's authority, lower-cased, port removed;
// IPv6 addresses keep their brackets ("[::1]").
std::string hostName(const std::string& authority);

// Names this machine's server answers to: the loopback names, the bind address (unless it is the
// wildcard), every local address (IPv6 in brackets) and the extra names the operator listed.
std::vector<std::string> allowedNames(const std::string& bindAddress, const std::vector<std::string>& localAddresses,
                                      const std::string& extraNames);

// A Host header that names another site: a page whose name was made to point here (DNS rebinding)
// sends its own name. Requests without a Host header (not from a browser) pass.
bool hostAllowed(const std::string& hostHeader, const std::vector<std::string>& names);

// An Origin that is not this agent's own page, as sent with a cross-site form or script POST.
// No Origin (scripts, older browsers' same-origin forms) passes; "null" does not.
bool originAllowed(const std::string& origin, const std::string& hostHeader, const std::vector<std::string>& names);

// "Bearer <token>" with the right token, compared in constant time.
bool bearerMatches(const std::string& authorization, const std::string& token);

// Slows down wrong tokens. From one address, each failure past a few doubles the wait before the
// refusal is answered, up to a cap; a quiet minute or a right token forgets them. Across all
// addresses, refusals past a burst are answered one per kSpacingMs at most, so more addresses or
// connections do not buy more guesses; the failures of an address that then shows the right
// token do not count. A right token is never held, whatever the failures.
class FailureThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr int64_t kMaxDelayMs = 2000;
  static constexpr int64_t kForgetMs = 60000;
  static constexpr int kBurst = 10;
  static constexpr int64_t kSpacingMs = 250;

  // Records a failure at `nowMs`; returns how long to hold the answer.
  int64_t fail(const std::string& address, int64_t nowMs);
  void succeed(const std::string& address);

 private:
  struct Record {
    int failures = 0;
    int64_t lastMs = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Record> records_;  // guarded by mutex_
  // When the next refusal would be answered at the steady rate; a burst may run ahead of it.
  int64_t paceMs_ = 0;  // guarded by mutex_
};

}  // namespace webaccess
