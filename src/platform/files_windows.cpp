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
