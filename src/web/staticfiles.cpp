#include "web/staticfiles.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/utils.h"

namespace {
bool resolve(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return false;
  out = buf;
  return true;
}

// Web files are small; anything larger is no dashboard file.
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;
}  // namespace

StaticFolder::StaticFolder(const std::string& folder) {
  struct stat st {};
  if (resolve(folder, root_) && (stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) root_.clear();
  if (root_ == "/") root_.clear();  // never serve the whole machine
}

bool StaticFolder::find(const std::string& path, std::string& content, std::string& type) const {
  if (root_.empty() || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  for (const std::string& piece : splitText(path, "/"))
    if (piece == "..") return false;
  std::string wanted = root_ + path;
  if (wanted.back() == '/') wanted += "index.html";
  std::string real;
  if (!resolve(wanted, real) || real.compare(0, root_.size() + 1, root_ + "/") != 0) return false;
  struct stat st {};
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) return false;
  std::ifstream in(real, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  type = contentTypeFor(real);
  return true;
}

std::string contentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {"css", "text/css"},        {"csv", "text/csv"},          {"htm", "text/html"},
      {"html", "text/html"},      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"txt", "text/plain"},      {"map", "application/json"},  {"json", "application/json"},
      {"xml", "application/xml"}, {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
      {"png", "image/png"},       {"gif", "image/gif"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"svg", "image/svg+xml"},     {"webp", "image/webp"},
      {"ico", "image/x-icon"},    {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},        {"otf", "font/otf"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  auto it = kTypes.find(toLowerText(path.substr(dot + 1)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}
