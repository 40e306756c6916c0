#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
std::mutex logMutex;                    // guards writes of whole lines
std::atomic<FILE*> logStream{nullptr};  // nullptr: standard output
}  // namespace

void logToStderr() { logStream = stderr; }

std::string logTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d.%X", &local);
  return std::string(buf, n);
}

void logLine(const std::string& message, const char* file, int line) {
  std::string text = "[" + logTimestamp() + "]  " + message + "  " + file + "  " + std::to_string(line) + "\n";
  std::lock_guard<std::mutex> lock(logMutex);
  FILE* out = logStream.load();
  if (!out) out = stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
