/*
 * Saves a file through a temporary sibling, so readers see either the old contents or the new
 * ones, and resolves real paths with realpath. Each failing step records errno through fail before
 * close or unlink can change it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  size_t slash = path.rfind('/');
  // The folder to flush after the rename: "/srv/a.ini" gives "/srv", "/a.ini" gives "/", and
  // "a.ini" gives ".".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Unique per process and call, so two saves never write the same temporary file.
  static std::atomic<unsigned> serial{0};
  std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  auto fail = [&](const char* step) {
    error = std::string(step) + " " + temp + ": " + std::strerror(errno);
    return false;
  };
  // O_EXCL refuses a leftover file of the same name instead of writing into it.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, so the loop cannot spin forever.
    if (n <= 0) {
      fail("cannot write");
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename makes it visible under the real name.
  if (fsync(fd) != 0) {
    fail("cannot flush");
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    fail("cannot rename");
    unlink(temp.c_str());
    return false;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);  // makes the rename itself survive a power cut
    close(dir);
  }
  return true;
}

bool resolvePath(const std::string& path, std::string& real) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return false;
  real = buf;
  return true;
}
