/*
 * POSIX versions of the process helpers. The stop request blocks INT, TERM and USR1 in the
 * constructing thread, so later threads inherit the mask. wait() then takes those signals with
 * sigwait, and wake() sends USR1 to that thread.
 */
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "platform/system.h"

void nameThisThread(const char* name) {
  char cut[16] = {};  // Linux takes 15 characters
  // At most 15 characters, leaving the terminator in the 16th byte: a longer name is cut.
  for (size_t i = 0; i + 1 < sizeof cut && name[i]; ++i) cut[i] = name[i];
  pthread_setname_np(pthread_self(), cut);
}

int processId() { return static_cast<int>(getpid()); }

bool localTime(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void returnFreedMemoryEagerly() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 4);
}

void trimHeap() { malloc_trim(0); }

namespace {
pthread_t waiter;
sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGUSR1);  // wake()
  return s;
}
}  // namespace

// Blocked here, the signals stay blocked in every thread started later and arrive in sigwait.
StopRequest::StopRequest() {
  sigset_t s = stopSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  waiter = pthread_self();
}

StopRequest::~StopRequest() = default;

std::string StopRequest::wait() {
  sigset_t s = stopSignals();
  int sig = 0;
  sigwait(&s, &sig);
  // USR1, sent by wake(), maps to "".
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "";
}

void StopRequest::wake() { pthread_kill(waiter, SIGUSR1); }
