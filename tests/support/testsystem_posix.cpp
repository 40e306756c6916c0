/*
 * Implements ChildProcess and FileSizeCap for POSIX. ChildProcess forks and execs the program with
 * both stdout and stderr on one pipe, and readAvailable appends whatever that pipe yields to
 * output_. waitExit polls for the exit while draining the pipe. The destructor kills and reaps a
 * child not yet seen to exit. FileSizeCap lowers the soft file size limit for its lifetime and
 * then restores it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/testutil.h"

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workdir) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  process_ = pid_ = fork();
  if (process_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test process that dies
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    close(pipefd[1]);
    // Exit code 127 reports a failed chdir or exec to waitExit.
    if (chdir(workdir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent keeps only the read end. Once the child exits, no write end remains open.
  close(pipefd[1]);
  pipe_ = pipefd[0];
}

ChildProcess::~ChildProcess() {
  if (process_ > 0 && !exited_) {
    kill(process_, SIGKILL);
    waitpid(process_, nullptr, 0);
  }
  if (pipe_ >= 0) close(pipe_);
}

void ChildProcess::readAvailable(int timeoutMs) {
  // Reads at most once per call, up to 4096 bytes, and only when poll reports data within the
  // timeout.
  pollfd p{static_cast<int>(pipe_), POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  ssize_t n = read(pipe_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(process_, &status, WNOHANG) == process_) {
      exited_ = true;
      // After the exit, up to 20 more reads of 10 ms each collect output still buffered in the
      // pipe.
      for (int i = 0; i < 20; ++i) readAvailable(10);
      // A child ended by a signal reports -1, the same value as a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    readAvailable(20);
  }
  return -1;
}

void ChildProcess::terminate() {
  // SIGTERM lets the child shut down on its own. exited_ is set only once waitExit sees the exit.
  if (pid_ > 0 && !exited_) kill(pid_, SIGTERM);
}

FileSizeCap::FileSizeCap(unsigned long long bytes) {
  std::signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails instead of ending the process
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit is saved and changed; the hard limit stays as it was.
  saved_ = limit.rlim_cur;
  limit.rlim_cur = bytes;
  active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeCap::~FileSizeCap() {
  if (!active_) return;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = saved_;
  setrlimit(RLIMIT_FSIZE, &limit);
}
