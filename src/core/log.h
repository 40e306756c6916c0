#pragma once
#include <string>

// How much a line matters. The text of a line is the same at every level; under systemd the
// journal is told the level too, so `journalctl -p warning` shows what needs a look.
enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// Writes one framed log line to standard output:
// "[<%Y-%m-%d.%X>]  <message>  <file>  <line>". Thread-safe; lines never interleave. Lines less
// severe than the level set are not written.
void logLine(LogLevel level, const std::string& message, const char* file, int line);

// The least severe level still written; every level until it is set.
void setLogLevel(LogLevel level);
LogLevel logLevel();
// "error", "warning", "info" or "debug" (any case); false for anything else.
bool parseLogLevel(const std::string& text, LogLevel& level);

// Sends log lines to standard error instead, for tools whose standard output carries data.
void logToStderr();

// The time stamp of log lines and recent events, local time "%Y-%m-%d.%X".
std::string logTimestamp();

#define LOG(msg) logLine(LogLevel::Info, (msg), __FILE__, __LINE__)
#define LOG_ERROR(msg) logLine(LogLevel::Error, (msg), __FILE__, __LINE__)
#define LOG_WARN(msg) logLine(LogLevel::Warning, (msg), __FILE__, __LINE__)
#define LOG_DBG(msg) logLine(LogLevel::Debug, (msg), __FILE__, __LINE__)
