#pragma once
#include <ctime>
#include <string>

// Names the calling thread for debuggers and crash reports (the system may cut long names).
void nameThisThread(const char* name);

int processId();

// The local time of `t`; false when the system cannot tell.
bool localTime(std::time_t t, std::tm& out);

// A peer hanging up mid-write must fail the write, not end the process.
void ignoreBrokenPipes();

// Large per-link buffers go back to the system when freed instead of staying in the heap, and
// link threads share a few heaps rather than each reserving its own.
void returnFreedMemoryEagerly();
// Hands what the heap holds free back to the system now.
void trimHeap();

// The process's stop request: INT or TERM (Ctrl+C, Ctrl+Break or closing the console where there
// are no signals), taken in one waiting thread instead of a handler. Built in the main thread
// before any other thread starts.
class StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Blocks until a stop is requested or wake() is called: the request's name ("SIGINT",
  // "SIGTERM"), or "" when woken.
  std::string wait();
  // Ends wait() from any thread.
  void wake();
};
