#include <windows.h>
// after windows.h
#include <dbghelp.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/crash.h"
#include "platform/system.h"
#include "platform/wintext.h"
#include "version.h"

namespace {

// Everything the report needs is made before any crash: the crashing thread may hold the heap's
// lock or have no stack left, so it only hands the crash to the reporter thread and waits.
wchar_t reportFolder[MAX_PATH];
HANDLE crashed = nullptr;   // set by the crashing thread
HANDLE reported = nullptr;  // set by the reporter when both files are written
EXCEPTION_POINTERS* crashInfo = nullptr;
DWORD crashThread = 0;
volatile LONG crashing = 0;

void writeAll(HANDLE file, const char* text, int length) {
  DWORD written = 0;
  if (length > 0) WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
}

// The text report: what happened and where; the minidump beside it holds every thread's stack.
void writeText(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const EXCEPTION_RECORD* record = crashInfo ? crashInfo->ExceptionRecord : nullptr;
  char line[MAX_PATH + 128];
  int n = std::snprintf(line, sizeof line,
                        "DedavazaVidor " DV_VERSION " crash report\n%s: 0x%08lx\naddress: %p\nthread: %lu\n",
                        record ? "exception" : "abort", record ? record->ExceptionCode : 0UL,
                        record ? record->ExceptionAddress : nullptr, crashThread);
  writeAll(file, line, n);
  HMODULE module = nullptr;
  char name[MAX_PATH] = "?";
  if (record &&
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(record->ExceptionAddress), &module)) {
    GetModuleFileNameA(module, name, sizeof name);
    n = std::snprintf(line, sizeof line, "module: %s (base %p)\n", name, static_cast<void*>(module));
    writeAll(file, line, n);
  }
  n = std::snprintf(line, sizeof line, "stack: in the .dmp file of the same name\n");
  writeAll(file, line, n);
  CloseHandle(file);
}

DWORD WINAPI reporter(void*) {
  nameThisThread("crash-report");
  WaitForSingleObject(crashed, INFINITE);
  wchar_t base[MAX_PATH + 64];
  _snwprintf(base, sizeof base / sizeof base[0], L"%ls\\crash-%llu-%lu", reportFolder,
             static_cast<unsigned long long>(GetTickCount64()), GetCurrentProcessId());
  wchar_t path[MAX_PATH + 72];
  _snwprintf(path, sizeof path / sizeof path[0], L"%ls.dmp", base);
  HANDLE dump = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dump != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION exception{crashThread, crashInfo, FALSE};
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), dump, MiniDumpNormal,
                      crashInfo ? &exception : nullptr, nullptr, nullptr);
    CloseHandle(dump);
  }
  _snwprintf(path, sizeof path / sizeof path[0], L"%ls.txt", base);
  writeText(path);
  SetEvent(reported);
  return 0;
}

void report(EXCEPTION_POINTERS* info) {
  // The first crash is reported; a second thread crashing meanwhile waits for the same report.
  if (InterlockedExchange(&crashing, 1) == 0) {
    crashInfo = info;
    crashThread = GetCurrentThreadId();
    SetEvent(crashed);
  }
  WaitForSingleObject(reported, 30000);
}

// After the report the process ends with the exception's code: on an unattended machine no debugger
// or dialog waits for anyone, and a supervisor sees the failure and restarts the agent.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  report(info);
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() and std::terminate end the process through SIGABRT, not through an exception; it then
// ends as abort() ends it.
void onAbort(int) { report(nullptr); }

}  // namespace

bool installCrashReporting(const std::string& folder, std::string& error) {
  std::wstring wide = widen(folder);
  if (wide.size() >= MAX_PATH) {
    error = "crash folder path too long";
    return false;
  }
  wide.copy(reportFolder, wide.size());
  reportFolder[wide.size()] = L'\0';
  crashed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  reported = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Lives as long as the process, like a signal handler: it only ever writes the one report.
  HANDLE thread = crashed && reported ? CreateThread(nullptr, 0, reporter, nullptr, 0, nullptr) : nullptr;
  if (!thread) {
    error = "cannot start the crash reporter: " + systemMessage(GetLastError());
    return false;
  }
  CloseHandle(thread);
  // No error boxes waiting for a click on an unattended machine: the report is the record.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(onUnhandledException);
  std::signal(SIGABRT, onAbort);
  return true;
}
