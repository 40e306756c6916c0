/*
 * The Windows forms of the two path helpers, with the system's wide strings converted to UTF-8.
 */
#include <windows.h>
// after windows.h
#include <shlobj.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/wintext.h"

std::string configFilePath() {
  // Asked with no buffer, the call returns the length including the terminating null; the second
  // call returns it without. So "C:\app" gives 7, then 6, and the resize drops the null.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return (std::filesystem::path(dir.empty() ? L"." : dir) / "config.ini").u8string();
}

bool crashFolder(std::string& path, const std::string& dataRoot) {
  if (dataRoot.empty()) {
    wchar_t buf[MAX_PATH] = {};
    // The machine-wide application data folder, the sub-folder created with it.
    HRESULT r = SHGetFolderPathAndSubDirW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                                          L"DedavazaVidor\\crashs", buf);
    // The path is set whether or not the call succeeded, so the caller can report what it tried.
    path = narrow(buf);
    return SUCCEEDED(r);
  }
  std::filesystem::path dir = std::filesystem::u8path(dataRoot) / "DedavazaVidor" / "crashs";
  path = dir.u8string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}
