#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/system.h"

namespace {
std::mutex logMutex;                    // guards writes of whole lines
std::atomic<FILE*> logStream{nullptr};  // nullptr: standard output
}  // namespace

void logToStderr() { logStream = stderr; }

std::string logTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localTime(now, local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d.%X", &local);
  return std::string(buf, n);
}

// One message, one line: a line end or other control character that came from outside (a stream
// id, a posted text) is written as an escape and cannot forge a line of its own.
static std::string oneLine(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += '\t';
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

void logLine(const std::string& message, const char* file, int line) {
  std::string text = "[" + logTimestamp() + "]  " + oneLine(message) + "  " + file + "  " + std::to_string(line) + "\n";
  std::lock_guard<std::mutex> lock(logMutex);
  FILE* out = logStream.load();
  if (!out) out = stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
