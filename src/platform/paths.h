#pragma once
#include <string>

// The configuration file: the working directory joined with "config.ini".
std::string configFilePath();

// The machine-wide folder for crash reports, created when missing.
// Returns false (and the path it tried) when it cannot be created.
bool crashFolder(std::string& path, const std::string& dataRoot = "/var/lib");
