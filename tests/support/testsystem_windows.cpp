/*
 * Implements ChildProcess and FileSizeCap for Windows, including runs under Wine. ChildProcess
 * quotes each argument into one command line and starts the program with stdout and stderr on the
 * write end of an inheritable pipe. readAvailable peeks at the pipe before reading, so it never
 * waits past its timeout. waitExit and terminate behave like the POSIX ones, with Ctrl+Break sent
 * to the child's own process group in place of SIGTERM.
 */
#include <windows.h>

#include <thread>

#include "support/testutil.h"

namespace {
// One argument as the child's command line parser reads it back.
std::wstring quoted(const std::wstring& wide) {
  // Returned bare only when non-empty and free of spaces, tabs and quotes; an empty argument
  // becomes "".
  if (!wide.empty() && wide.find_first_of(L" \t\"") == std::wstring::npos) return wide;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : wide) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote; any other backslashes
    // stay as they are. For example, a\"b becomes "a\\\"b".
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so they do not escape the closing quote.
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Paths from the build (made on the Linux host) name files by their host path: the host's root is
// drive Z: under Wine.
std::wstring hostPath(const std::string& path) {
  // Each byte becomes one wide character.
  std::wstring out(path.begin(), path.end());
  if (!out.empty() && out[0] == L'/') out = L"Z:" + out;
  return out;
}

HANDLE handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workdir) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
  // The read end is not inherited, so the child holds only the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring commandLine;
  for (size_t i = 0; i < argv.size(); ++i)
    commandLine += (i ? L" " : L"") + quoted(i ? std::wstring(argv[i].begin(), argv[i].end()) : hostPath(argv[0]));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // stdin is inherited from this process; only stdout and stderr go to the pipe.
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION info{};
  std::wstring dir = hostPath(workdir);
  // A group of its own, so Ctrl+Break can be sent to it alone.
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                     dir.c_str(), &startup, &info)) {
    // Only the process handle is kept.
    CloseHandle(info.hThread);
    process_ = reinterpret_cast<intptr_t>(info.hProcess);
    pid_ = static_cast<int>(info.dwProcessId);
  }
  // Once the parent's copy of the write end is closed, the pipe breaks when the child exits.
  // PeekNamedPipe then fails and readAvailable returns.
  CloseHandle(writeEnd);
  pipe_ = reinterpret_cast<intptr_t>(readEnd);
}

ChildProcess::~ChildProcess() {
  if (process_ != -1) {
    if (!exited_) {
      TerminateProcess(handle(process_), 1);
      WaitForSingleObject(handle(process_), 5000);
    }
    CloseHandle(handle(process_));
  }
  if (pipe_ != -1) CloseHandle(handle(pipe_));
}

void ChildProcess::readAvailable(int timeoutMs) {
  if (pipe_ == -1) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    DWORD available = 0;
    // Failure means the pipe has ended or the handle is unusable; there is nothing more to read.
    if (!PeekNamedPipe(handle(pipe_), nullptr, 0, nullptr, &available, nullptr)) return;  // ended
    if (available > 0) {
      char buf[4096];
      DWORD n = 0;
      // Reads no more than PeekNamedPipe reported, so ReadFile does not block.
      if (ReadFile(handle(pipe_), buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) && n > 0)
        output_.append(buf, n);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (process_ == -1) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitForSingleObject(handle(process_), 0) == WAIT_OBJECT_0) {
      exited_ = true;
      for (int i = 0; i < 20; ++i) readAvailable(10);
      DWORD code = 0;
      GetExitCodeProcess(handle(process_), &code);
      return static_cast<int>(code);
    }
    readAvailable(20);
  }
  return -1;
}

void ChildProcess::terminate() {
  // The child was created with CREATE_NEW_PROCESS_GROUP, so its process id is also its group id,
  // and only that group receives the event.
  if (pid_ > 0 && !exited_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

// Windows has no per-process file size limit.
FileSizeCap::FileSizeCap(unsigned long long) {}
FileSizeCap::~FileSizeCap() {}
