#include <malloc.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/system.h"

void nameThisThread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static auto setDescription = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!setDescription) return;
  std::wstring wide;
  for (const char* p = name; *p; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  setDescription(GetCurrentThread(), wide.c_str());
}

int processId() { return static_cast<int>(GetCurrentProcessId()); }

bool localTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

// Sockets raise no signal here: a failed send returns an error.
void ignoreBrokenPipes() {}

void returnFreedMemoryEagerly() {}

void trimHeap() { _heapmin(); }

namespace {
std::mutex stopMutex;
std::condition_variable stopChanged;
std::string stopName;   // guarded by stopMutex
bool stopped = false;   // guarded by stopMutex
bool finished = false;  // the waiting thread has stopped everything; guarded by stopMutex

void request(std::string name) {
  std::lock_guard<std::mutex> lock(stopMutex);
  stopped = true;
  stopName = std::move(name);
  stopChanged.notify_all();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      request("SIGINT");
      return TRUE;
    case CTRL_BREAK_EVENT:
      request("SIGTERM");
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The system ends the process when this returns: let the stop finish first (it allows a few
      // seconds).
      request("SIGTERM");
      std::unique_lock<std::mutex> lock(stopMutex);
      stopChanged.wait_for(lock, std::chrono::milliseconds(4500), [] { return finished; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

StopRequest::StopRequest() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

StopRequest::~StopRequest() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    finished = true;
    stopChanged.notify_all();
  }
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

std::string StopRequest::wait() {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopChanged.wait(lock, [] { return stopped; });
  return stopName;
}

void StopRequest::wake() { request(""); }
