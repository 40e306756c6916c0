#include "stream/srtutils.h"

#include <cstring>
#include <mutex>

#include "core/log.h"

void setOption(SRTSOCKET sock, SRT_SOCKOPT option, const std::string& label, const void* value, int length) {
  if (srt_setsockopt(sock, 0, option, value, length) < 0)
    LOG("-- failed to set option " + label + " on socket:" + srt_getlasterror_str());
}

bool applyPassphrase(SRTSOCKET sock, const std::string& passphrase, int pbkeylen) {
  if (passphrase.empty()) return true;
  if (srt_setsockopt(sock, 0, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size())) < 0) {
    LOG(std::string("-- ERROR: the passphrase is refused (it needs 10 to 79 characters): ") + srt_getlasterror_str());
    return false;
  }
  if (pbkeylen != 0 && srt_setsockopt(sock, 0, SRTO_PBKEYLEN, &pbkeylen, sizeof pbkeylen) < 0) {
    LOG("-- ERROR: key length " + std::to_string(pbkeylen) + " is refused: " + srt_getlasterror_str());
    return false;
  }
  return true;
}

int32_t sendAll(SRTSOCKET sock, const char* data, int32_t length) {
  if (length < 1) return 0;
  int32_t sent = 0;
  while (true) {
    int result = srt_send(sock, data + sent, length - sent);
    if (result < 1) {
      LOG("-- ERR: send");
      return result;
    }
    sent += result;
    if (sent >= length) return sent;
  }
}

bool ipv4Address(const std::string& dotted, uint16_t port, sockaddr_in& out) {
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

void srtLogHandler(void*, int, const char* file, int line, const char* area, const char* message) {
  // Stopping closes a listener under its blocking accept, which libsrt reports as an error.
  if (message && std::strstr(message, "srt_accept: listener socket") && std::strstr(message, "is already closed"))
    return;
  std::string text = std::string("libsrt ") + (area ? area : "") + ": " + (message ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  logLine(text, file ? file : "libsrt", line);
  if (message && std::strstr(message, "per enforced encryption")) {
    std::string peer;
    const char* setting = nullptr;
    {
      std::lock_guard<std::mutex> lock(handshakeMutex);
      std::swap(peer, handshakePeer);
      std::swap(setting, handshakeSetting);  // one line per refusal
    }
    if (setting)
      logLine("-- CALLER REFUSED from " + peer + ": its passphrase does not match this side's (" + setting + ")",
              __FILE__, __LINE__);
  }
}
}  // namespace

void noteHandshakePeer(const std::string& peer, const char* setting) {
  std::lock_guard<std::mutex> lock(handshakeMutex);
  handshakePeer = peer;
  handshakeSetting = setting;
}

void initSrtLogging() {
  srt_setloglevel(LOG_ERR);
  srt_setloghandler(nullptr, srtLogHandler);
}
