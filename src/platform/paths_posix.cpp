/*
 * Builds the config path from the working directory, or from "." when getcwd fails. It creates the
 * crash folder under /var/lib or `dataRoot`, succeeding only when a directory stands there
 * afterwards.
 */
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "platform/paths.h"

std::string configFilePath() {
  char cwd[PATH_MAX];
  std::filesystem::path dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
  return (dir / "config.ini").string();
}

bool crashFolder(std::string& path, const std::string& dataRoot) {
  std::filesystem::path dir =
      std::filesystem::path(dataRoot.empty() ? "/var/lib" : dataRoot) / "DedavazaVidor" / "crashs";
  path = dir.string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}
