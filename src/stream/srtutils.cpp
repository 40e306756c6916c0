/*
 * Wraps libsrt calls so that failures become log lines: option setting, passphrase setup, a
 * full-buffer send, and IPv4 address filling. It also routes libsrt's own log into the program's
 * log. noteHandshakePeer and the log handler share a mutex-guarded peer and setting: a listener's
 * hook records them, and the handler consumes them when libsrt logs an encryption refusal.
 * connectFailureCause turns a reject reason into advice on what to check.
 */
#include "stream/srtutils.h"

#include <cstring>
#include <mutex>

#include "core/log.h"

// A refusal is only logged, never reported to the caller, so the socket keeps libsrt's previous
// value for the option.
void setOption(SRTSOCKET sock, SRT_SOCKOPT option, const std::string& label, const void* value, int length) {
  if (srt_setsockopt(sock, 0, option, value, length) < 0)
    LOG_WARN("-- failed to set option " + label + " on socket:" + srt_getlasterror_str());
}

bool applyPassphrase(SRTSOCKET sock, const std::string& passphrase, int pbkeylen) {
  // An empty passphrase leaves the socket untouched, and the key length is then ignored.
  if (passphrase.empty()) return true;
  if (srt_setsockopt(sock, 0, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size())) < 0) {
    LOG(std::string("-- ERROR: the passphrase is refused (it needs 10 to 79 characters): ") + srt_getlasterror_str());
    return false;
  }
  // The key length is set only after the passphrase is accepted. A key length of 0 skips this
  // call.
  if (pbkeylen != 0 && srt_setsockopt(sock, 0, SRTO_PBKEYLEN, &pbkeylen, sizeof pbkeylen) < 0) {
    LOG_ERROR("-- ERROR: key length " + std::to_string(pbkeylen) + " is refused: " + srt_getlasterror_str());
    return false;
  }
  return true;
}

int32_t sendAll(SRTSOCKET sock, const char* data, int32_t length) {
  // Empty or negative lengths return 0 without calling srt_send.
  if (length < 1) return 0;
  int32_t sent = 0;
  while (true) {
    // srt_send may take less than asked, so each round sends the remainder from `sent`. On failure
    // the bytes already sent are not reported; libsrt's result is returned instead.
    int result = srt_send(sock, data + sent, length - sent);
    if (result < 1) {
      LOG_ERROR("-- ERR: send");
      return result;
    }
    sent += result;
    if (sent >= length) return sent;
  }
}

bool ipv4Address(const std::string& dotted, uint16_t port, sockaddr_in& out) {
  // The structure is zeroed first so that fields not set here, such as padding, hold zero.
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, dotted.c_str(), &out.sin_addr) == 1;
}

namespace {
// The caller whose handshake a listener's hook screened last. libsrt refuses a passphrase mismatch
// right after the hook, on the same receiving thread, and names no peer itself. (A global under a
// lock rather than a thread-local: ThreadSanitizer's runtime broke on the thread-local.)
std::mutex handshakeMutex;
std::string handshakePeer;               // guarded by handshakeMutex
const char* handshakeSetting = nullptr;  // guarded by handshakeMutex

// This runs on libsrt's own threads, which is why the shared handshake state below is read under
// the lock.
void srtLogHandler(void*, int priority, const char* file, int line, const char* area, const char* message) {
  // Stopping closes a listener under its blocking accept, which libsrt reports as an error.
  if (message && std::strstr(message, "srt_accept: listener socket") && std::strstr(message, "is already closed"))
    return;
  // A null area or message becomes empty text rather than failing.
  std::string text = std::string("libsrt ") + (area ? area : "") + ": " + (message ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // libsrt speaks syslog priorities: 3 error, 4 warning, the rest notices.
  LogLevel level = priority <= 3 ? LogLevel::Error : priority == 4 ? LogLevel::Warning : LogLevel::Info;
  logLine(level, text, file ? file : "libsrt", line);
  // The refusal line is logged first. The peer line follows it only if a hook noted a peer since
  // the last refusal.
  if (message && std::strstr(message, "per enforced encryption")) {
    std::string peer;
    const char* setting = nullptr;
    {
      std::lock_guard<std::mutex> lock(handshakeMutex);
      // Swapping with empty values consumes the noted peer, so a repeated refusal message without
      // a new hook call adds no second peer line.
      std::swap(peer, handshakePeer);
      std::swap(setting, handshakeSetting);  // one line per refusal
    }
    if (setting)
      logLine(LogLevel::Warning,
              "-- CALLER REFUSED from " + peer + ": its passphrase does not match this side's (" + setting + ")",
              __FILE__, __LINE__);
  }
}
}  // namespace

// Each call overwrites the previous one. The last caller screened is the one named, and `setting`
// must stay valid until a refusal consumes it.
void noteHandshakePeer(const std::string& peer, const char* setting) {
  std::lock_guard<std::mutex> lock(handshakeMutex);
  handshakePeer = peer;
  handshakeSetting = setting;
}

void initSrtLogging() {
  // Only messages at error level or above reach the handler.
  srt_setloglevel(LOG_ERR);
  srt_setloghandler(nullptr, srtLogHandler);
}

std::string connectFailureCause(int rejectReason, int64_t waitedMs) {
  // Built up front for the cases below that append libsrt's own wording.
  const std::string libsrt = std::string(" (libsrt: ") + srt_rejectreason_str(rejectReason) + ")";
  switch (rejectReason) {
    case SRT_REJ_TIMEOUT:
    case SRT_REJ_UNKNOWN:  // still "in progress" when it ended: nothing came back either
      // Waiting time is rounded to the nearest second: 1499 ms gives 1 s and 1500 ms gives 2 s.
      return "no answer within " + std::to_string((waitedMs + 500) / 1000) +
             " s: the endpoint is not running there, a firewall drops its UDP port, or this interface cannot "
             "reach it";
    case SRT_REJ_BADSECRET:
      return "the endpoint has another passphrase: link_passphrase must be the endpoint's --passphrase";
    case SRT_REJ_UNSECURE:
      return "a passphrase on one side only: link_passphrase and the endpoint's --passphrase must match";
    case SRT_REJ_PEER:
    case SRT_REJ_BACKLOG:
    case SRT_REJ_RESOURCE:
      return "the endpoint refused the link" + libsrt + ": see the endpoint's log";
    case SRT_REJ_SYSTEM:
      return "a system error on this side, such as no route from this interface" + libsrt;
    case SRT_REJ_CLOSE:
      return "the link was closed while it connected";
    case SRT_REJ_VERSION:
    case SRT_REJ_ROGUE:
    case SRT_REJ_MESSAGEAPI:
    case SRT_REJ_CONGESTION:
    case SRT_REJ_FILTER:
    case SRT_REJ_GROUP:
      return "what answers there is no endpoint of this system" + libsrt + ": check the destination's port";
    default:
      // Reasons numbered at or above SRT_REJC_PREDEFINED are not among libsrt's own, so only the
      // number is shown.
      if (rejectReason >= SRT_REJC_PREDEFINED)
        return "the endpoint refused the link (code " + std::to_string(rejectReason) + "): see the endpoint's log";
      return "libsrt: " + std::string(srt_rejectreason_str(rejectReason));
  }
}
