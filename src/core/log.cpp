#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/utils.h"
#include "platform/system.h"

namespace {
std::mutex logMutex;                    // guards writes of whole lines
std::atomic<FILE*> logStream{nullptr};  // nullptr: standard output
std::atomic<int> leastSevere{static_cast<int>(LogLevel::Debug)};

// systemd connects a service's standard output to the journal and says so in JOURNAL_STREAM; the
// journal then reads a "<N>" before a line as its syslog priority and drops it from the text.
bool toJournal() {
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  return journal;
}

const char* journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "<3>";
    case LogLevel::Warning:
      return "<4>";
    case LogLevel::Info:
      return "<6>";
    case LogLevel::Debug:
      break;
  }
  return "<7>";
}
}  // namespace

void setLogLevel(LogLevel level) { leastSevere = static_cast<int>(level); }

LogLevel logLevel() { return static_cast<LogLevel>(leastSevere.load()); }

bool parseLogLevel(const std::string& text, LogLevel& level) {
  const std::string lower = toLowerText(text);
  static const struct {
    const char* name;
    LogLevel level;
  } kLevels[] = {
      {"error", LogLevel::Error}, {"warning", LogLevel::Warning}, {"info", LogLevel::Info}, {"debug", LogLevel::Debug}};
  for (const auto& l : kLevels)
    if (lower == l.name) {
      level = l.level;
      return true;
    }
  return false;
}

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
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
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

void logLine(LogLevel level, const std::string& message, const char* file, int line) {
  if (static_cast<int>(level) > leastSevere.load(std::memory_order_relaxed)) return;
  std::string text = std::string(toJournal() && !logStream.load() ? journalPriority(level) : "") + "[" +
                     logTimestamp() + "]  " + oneLine(message) + "  " + file + "  " + std::to_string(line) + "\n";
  std::lock_guard<std::mutex> lock(logMutex);
  FILE* out = logStream.load();
  if (!out) out = stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}
