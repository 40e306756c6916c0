#pragma once
#include <string>

// Installs handlers for fatal signals that write a report with a stack trace into `folder`
// (one file per crash), then let the signal end the process as usual.
// Returns false with a message when the handlers cannot be installed.
bool installCrashReporting(const std::string& folder, std::string& error);
