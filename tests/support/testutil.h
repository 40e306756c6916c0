#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/adapters.h"

// A fresh folder under /tmp, removed with everything in it when the object goes.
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
  int pid() const { return pid_; }
  // Reads what the child has written within `timeoutMs`.
  void readAvailable(int timeoutMs);

 private:
  int pid_ = -1;
  int fd_ = -1;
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
  int fd_ = -1;
  int port_ = -1;
};

// A UDP port that was free a moment ago (the socket is closed again).
int freeUdpPort();

// A UDP port held by a plain socket for the life of the object.
class HeldUdpPort {
 public:
  HeldUdpPort();
  ~HeldUdpPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};
