#pragma once
#include <string>

// The web folder's files. A request path is taken as the library decodes it; only regular files
// that really lie inside the folder are served: no NUL bytes, no ".." and no symbolic link that
// leads out of it.
class StaticFolder {
 public:
  explicit StaticFolder(const std::string& folder);
  bool exists() const { return !root_.empty(); }
  // A path ending in "/" names that directory's "index.html". False when no file is served.
  bool find(const std::string& path, std::string& content, std::string& type) const;

 private:
  std::string root_;  // resolved, without a trailing "/"; empty when the folder is missing
};

// The content type for a file name's extension.
std::string contentTypeFor(const std::string& path);
