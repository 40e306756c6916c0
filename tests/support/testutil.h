#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/adapters.h"
#include "platform/net.h"

// A fresh folder in the system's temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// Polls `condition` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// An adapter list a test sets at will.
class FakeAdapters : public IAdapterSource {
 public:
  std::vector<AdapterInfo> adapters;
  std::vector<AdapterInfo> listAdapters() override { return adapters; }
};

// Number of log lines in `log` that contain `text`.
int countLines(const std::string& log, const std::string& text);

// A child process whose standard output (and error) the test reads. Killed when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& workdir);
  ~ChildProcess();
  // Reads output until it contains `text`; false on time-out or end of output.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; returns its exit code, or -1 on time-out or death by signal.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& output() const { return output_; }
  // Reads what the child has written within `timeoutMs`.
  void readAvailable(int timeoutMs);
  // Asks the child to stop as an operator would (SIGTERM; Ctrl+Break on Windows).
  void terminate();
  int pid() const { return pid_; }

 private:
  // the system's process and pipe handles
  intptr_t process_ = -1;
  intptr_t pipe_ = -1;
  int pid_ = -1;
  bool exited_ = false;
  std::string output_;
};

// A TCP port held by a plain listening socket (no address or port sharing), as another program would.
class HeldTcpPort {
 public:
  HeldTcpPort();
  ~HeldTcpPort();
  int port() const { return port_; }

 private:
  net::Socket fd_ = net::kNoSocket;
  int port_ = -1;
};

// A TCP connection to 127.0.0.1:`port`, from the loopback address `from` when given; kNoSocket
// when it cannot connect. The caller closes it.
net::Socket connectLoopback(int port, const char* from = nullptr, const char* to = "127.0.0.1");
// What arrives on `fd` within `timeoutMs`: until the peer closes, or with `oneHead` until a whole
// answer head (the routes answer with short bodies). `closed` tells whether the peer closed.
std::string receiveFor(net::Socket fd, int timeoutMs, bool oneHead, bool* closed = nullptr);
// Sends `request` as is on a fresh connection from `from` and returns the answer head that comes
// back within 2 s (well under the servers' 5 s head time).
std::string rawExchange(int port, const std::string& request, const char* from = nullptr, const char* to = "127.0.0.1");

// A UDP port that was free a moment ago (the socket is closed again), never one given before.
int freeUdpPort();

// A UDP port held by a plain socket for the life of the object.
class HeldUdpPort {
 public:
  HeldUdpPort();
  ~HeldUdpPort();
  int port() const { return port_; }

 private:
  net::Socket fd_ = net::kNoSocket;
  int port_ = -1;
};

// Caps the size of the files this process writes while the object lives (a full disk, for save
// tests). active() is false where the system offers no such cap.
class FileSizeCap {
 public:
  explicit FileSizeCap(unsigned long long bytes);
  ~FileSizeCap();
  bool active() const { return active_; }

 private:
  bool active_ = false;
  unsigned long long saved_ = 0;
};

// Tests that need what only the Linux test machine has (a POSIX shell and the Linux builds of the
// test peers, /proc, fork) skip themselves elsewhere, saying why.
#ifdef _WIN32
#define SKIP_UNLESS_LINUX(why) GTEST_SKIP() << "needs Linux: " << why
#else
#define SKIP_UNLESS_LINUX(why) (void)0
#endif
