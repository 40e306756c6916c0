/*
 * Serves files from one web folder. The constructor resolves the folder once into root_, and find
 * maps each request path to a file beneath it, reading the whole file and choosing its content
 * type from the extension. A request is refused unless its resolved path begins with the root plus
 * a separator, so symbolic links that lead out of the folder fail. An empty root makes every
 * lookup fail.
 */
#include "web/staticfiles.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/utils.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {
// Web files are small; anything larger is no dashboard file.
constexpr std::uintmax_t kMaxFileBytes = 16 * 1024 * 1024;
// Appended to the root before the prefix comparison, so a file under "/srv/web2" does not pass for
// root "/srv/web".
const std::string kSeparator(1, static_cast<char>(fs::path::preferred_separator));
}  // namespace

StaticFolder::StaticFolder(const std::string& folder) {
  std::error_code ec;
  // A resolved path that is not a directory clears root_, so exists() then reports false.
  if (resolvePath(folder, root_) && !fs::is_directory(fs::u8path(root_), ec)) root_.clear();
  if (!root_.empty() && !fs::u8path(root_).has_relative_path()) root_.clear();  // never serve a whole drive
}

bool StaticFolder::find(const std::string& path, std::string& content, std::string& type) const {
  if (root_.empty() || path.empty() || path[0] != '/') return false;
  // Only plain names between slashes: no NUL, no other separator, no drive or stream names.
  if (path.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
  // Any ".." piece refuses the whole request, even "/a/../b", which would stay inside the folder.
  for (const std::string& piece : splitText(path, "/"))
    if (piece == "..") return false;
  std::string wanted = path.substr(1);
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
  if (wanted.empty() || wanted.back() == '/') wanted += "index.html";
  // "//host/share" would replace the root when joined (a network path on Windows).
  if (!fs::u8path(wanted).is_relative()) return false;
  std::string real;
  // Compares root_.size() + 1 characters, which is the root and its separator.
  if (!resolvePath((fs::u8path(root_) / fs::u8path(wanted)).u8string(), real) ||
      real.compare(0, root_.size() + 1, root_ + kSeparator) != 0)
    return false;
  std::error_code ec;
  fs::path file = fs::u8path(real);
  // On error file_size returns uintmax_t(-1), which is over the limit, and ec is checked as well.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxFileBytes || ec) return false;
  std::ifstream in(file, std::ios::binary);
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
  // A dot that appears only in a directory name, as in "/a.b/file", gets the default type.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  // Lowercased first, so "LOGO.PNG" gets "image/png".
  auto it = kTypes.find(toLowerText(path.substr(dot + 1)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}
