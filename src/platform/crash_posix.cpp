#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/crash.h"
#include "version.h"

namespace {

char reportFolder[4096];  // written once before the handlers are installed

void writeText(int fd, const char* text) {
  ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;
}

// Formats an unsigned number without allocating (the handler must stay async-signal-safe).
void writeNumber(int fd, unsigned long value) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  writeText(fd, p);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  char path[sizeof reportFolder + 64];
  char name[64];
  char* p = name;
  const char prefix[] = "/crash-";
  std::memcpy(p, prefix, sizeof prefix - 1);
  p += sizeof prefix - 1;
  // time and pid make the file name unique without calling into non-reentrant code
  unsigned long parts[2] = {static_cast<unsigned long>(time(nullptr)), static_cast<unsigned long>(getpid())};
  for (int i = 0; i < 2; ++i) {
    char digits[24];
    int n = 0;
    unsigned long v = parts[i];
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) *p++ = digits[--n];
    *p++ = i == 0 ? '-' : '\0';
  }
  std::strcpy(path, reportFolder);
  std::strcat(path, name);
  std::strcat(path, ".txt");

  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    writeText(fd, "DedavazaVidor " DV_VERSION " crash report\nsignal: ");
    writeNumber(fd, static_cast<unsigned long>(sig));
    writeText(fd, " (");
    writeText(fd, strsignal(sig));
    writeText(fd, ")\naddress: ");
    writeNumber(fd, reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr));
    writeText(fd, "\nstack:\n");
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
  }
  // SA_RESETHAND restored the default action: re-raise so the process ends as the signal demands.
  raise(sig);
}

}  // namespace

bool installCrashReporting(const std::string& folder, std::string& error) {
  if (folder.size() >= sizeof reportFolder) {
    error = "crash folder path too long";
    return false;
  }
  std::strcpy(reportFolder, folder.c_str());
  // backtrace() loads libgcc on first use; do it now, not inside a signal handler.
  void* warm[1];
  backtrace(warm, 1);

  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
    if (sigaction(sig, &action, nullptr) != 0) {
      error = std::string("sigaction failed: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}
