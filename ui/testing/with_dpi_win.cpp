// Runs a program with the Wine prefix's screen resolution set to a given DPI
// and puts the earlier setting back afterwards: with_dpi.exe <dpi> <program>
// [arguments...]; exits with the program's exit code. Wine reads the
// resolution when a process starts, so the program sees the screen of that
// DPI (dialog units, fonts and all). The setting is the prefix's: the test
// that uses this runs alone. Run only under Wine.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Setting {
  HKEY root;
  const wchar_t* key;
};

// Where Wine keeps the screen's resolution: the desktop's and the fonts'.
const Setting kSettings[] = {{HKEY_CURRENT_USER, L"Control Panel\\Desktop"},
                             {HKEY_CURRENT_CONFIG, L"Software\\Fonts"}};

// The value, or 0 when there is none.
DWORD Read(const Setting& setting) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(setting.root, setting.key, L"LogPixels", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return 0;
  }
  return value;
}

bool Write(const Setting& setting, DWORD value) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(setting.root, setting.key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS status = value ? RegSetValueExW(handle, L"LogPixels", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&value), sizeof(value))
                               : RegDeleteValueW(handle, L"LogPixels");
  RegCloseKey(handle);
  return status == ERROR_SUCCESS || (!value && status == ERROR_FILE_NOT_FOUND);
}

std::wstring Quoted(const std::wstring& argument) { return L"\"" + argument + L"\""; }

// A path of the Linux side (as ctest gives it) on Wine's Z: drive.
std::wstring WindowsPath(std::wstring path) {
  if (path.empty() || path[0] != L'/') return path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return L"Z:" + path;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: with_dpi <dpi> <program> [arguments...]\n");
    return 2;
  }
  const DWORD dpi = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  DWORD earlier[2] = {Read(kSettings[0]), Read(kSettings[1])};
  for (const Setting& setting : kSettings) {
    if (!Write(setting, dpi)) {
      std::fprintf(stderr, "with_dpi: cannot set the resolution\n");
      return 2;
    }
  }
  std::wstring commandLine = Quoted(WindowsPath(argv[2]));
  for (int i = 3; i < argc; ++i) commandLine += L" " + Quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  DWORD code = 2;
  if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    std::fprintf(stderr, "with_dpi: cannot start the program (%lu)\n", GetLastError());
  }
  for (int i = 0; i < 2; ++i) Write(kSettings[i], earlier[i]);
  std::fflush(stdout);
  return static_cast<int>(code);
}
