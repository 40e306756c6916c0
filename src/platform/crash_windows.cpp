#include <windows.h>
// after windows.h
#include <dbghelp.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/crash.h"
#include "platform/wintext.h"

namespace {

std::wstring reportFolder;  // set once before the filter is installed

// Writes a minidump (for a debugger) and a short text report beside it, then ends the process with
// the exception's code: on an unattended machine no debugger or dialog waits for anyone, and a
// supervisor sees the failure and restarts the agent.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  wchar_t base[MAX_PATH + 64];
  _snwprintf(base, sizeof base / sizeof base[0], L"%ls\\crash-%llu-%lu", reportFolder.c_str(),
             static_cast<unsigned long long>(GetTickCount64()), GetCurrentProcessId());
  std::wstring dumpPath = std::wstring(base) + L".dmp";
  HANDLE dump = CreateFileW(dumpPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dump != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), info, FALSE};
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), dump, MiniDumpNormal, info ? &exception : nullptr,
                      nullptr, nullptr);
    CloseHandle(dump);
  }
  std::wstring textPath = std::wstring(base) + L".txt";
  FILE* text = _wfopen(textPath.c_str(), L"w");
  if (text) {
    const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
    std::fprintf(text, "DedavazaVidor 4.0 crash report\n%s: 0x%08lx\naddress: %p\nstack:\n",
                 record ? "exception" : "abort", record ? record->ExceptionCode : 0UL,
                 record ? record->ExceptionAddress : nullptr);
    void* frames[64];
    USHORT count = CaptureStackBackTrace(0, 64, frames, nullptr);
    HMODULE module = nullptr;
    for (USHORT i = 0; i < count; ++i) {
      char name[MAX_PATH] = "?";
      if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module))
        GetModuleFileNameA(module, name, sizeof name);
      std::fprintf(text, "%s(%p)\n", name, frames[i]);
    }
    std::fclose(text);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() and std::terminate end the process through SIGABRT, not through an exception; the
// process ends as abort() ends it.
void onAbort(int) { onUnhandledException(nullptr); }

}  // namespace

bool installCrashReporting(const std::string& folder, std::string& error) {
  reportFolder = widen(folder);
  if (reportFolder.size() >= MAX_PATH) {
    error = "crash folder path too long";
    return false;
  }
  // No error boxes waiting for a click on an unattended machine: the report is the record.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(onUnhandledException);
  std::signal(SIGABRT, onAbort);
  return true;
}
