#pragma once
#include <string>

// Writes one framed log line to standard output:
// "[<%Y-%m-%d.%X>]  <message>  <file>  <line>". Thread-safe; lines never interleave.
void logLine(const std::string& message, const char* file, int line);

// Sends log lines to standard error instead, for tools whose standard output carries data.
void logToStderr();

// The time stamp of log lines and recent events, local time "%Y-%m-%d.%X".
std::string logTimestamp();

#define LOG(msg) logLine((msg), __FILE__, __LINE__)
