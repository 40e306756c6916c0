#include <atomic>

#include "platform/files.h"
#include "platform/wintext.h"

bool writeFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  // Unique per process and call, so two saves never write the same temporary file.
  static std::atomic<unsigned> serial{0};
  std::string temp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
  std::wstring wideTemp = widen(temp);
  auto fail = [&](const char* step) {
    error = std::string(step) + " " + temp + ": " + systemMessage(GetLastError());
    return false;
  };
  HANDLE f = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fail("cannot create");
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    DWORD written = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
    ok = WriteFile(f, text.data() + done, want, &written, nullptr) && written > 0;
    if (!ok) fail("cannot write");
    done += written;
  }
  if (ok && !FlushFileBuffers(f)) ok = fail("cannot flush");
  CloseHandle(f);
  // Write-through: the rename is on disk when the call returns.
  if (ok && !MoveFileExW(wideTemp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ok = fail("cannot rename");
  if (!ok) DeleteFileW(wideTemp.c_str());
  return ok;
}

bool resolvePath(const std::string& path, std::string& real) {
  // Opening the file follows its links and junctions; the system then names what it opened.
  HANDLE f = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::wstring name(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(f, name.data(), static_cast<DWORD>(name.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(f);
  if (n == 0 || n >= name.size()) return false;
  name.resize(n);
  // The answer comes as \\?\C:\... or \\?\UNC\server\share\...
  if (name.rfind(L"\\\\?\\UNC\\", 0) == 0)
    name = L"\\\\" + name.substr(8);
  else if (name.rfind(L"\\\\?\\", 0) == 0)
    name = name.substr(4);
  real = narrow(name);
  return true;
}
