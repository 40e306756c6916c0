#pragma once
#include <string>

// The configuration file: the working directory joined with "config.ini".
std::string configFilePath();

// The machine-wide folder for crash reports, created when missing: "DedavazaVidor" and "crashs"
// under the system's machine-wide application data folder, or under `dataRoot` when one is given.
// Returns false (and the path it tried) when it cannot be created.
bool crashFolder(std::string& path, const std::string& dataRoot = "");
