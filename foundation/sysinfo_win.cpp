/*
 * Implements SystemInfo and Application on Win32 calls. The default constructor reads the version
 * record once, and the version predicates and OSName then look only at that record, refusing
 * anything when valid_ is false. Folder, screen, tray and language queries ask the system on each
 * call. On failure they return an empty string or a fixed default instead of throwing. Application
 * captures the module path at construction, and Folder and ExeName split it at the last backslash.
 */
#include "foundation/sysinfo.h"

#include <shellapi.h>
#include <shlobj.h>
#include <userenv.h>

#include <cwchar>

#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/strings.h"

namespace Basalt {

namespace {

// Both failures throw only to reach the one catch that clears the result. The ID list is freed
// after the try on every path, and failure yields an empty string.
std::wstring ShellFolder(int csidl) {
  LPITEMIDLIST items = nullptr;
  std::wstring result;
  try {
    const HRESULT hr = ::SHGetSpecialFolderLocation(nullptr, csidl, &items);
    if (FAILED(hr)) BASALT_THROW(hr, L"SHGetSpecialFolderLocation failed.");
    wchar_t path[MAX_PATH] = {};
    if (!::SHGetPathFromIDListW(items, path)) BASALT_THROW(0, L"SHGetPathFromIDList failed.");
    result = path;
  } catch (const BaseException&) {
    result.clear();
  }
  if (items) ::CoTaskMemFree(items);
  return result;
}

}  // namespace

// First asks for the extended record. If the system refuses that size, it retries with the plain
// record size and extended_ stays false. valid_ holds only if one of the two calls succeeded.
SystemInfo::SystemInfo() {
  version_.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  if (::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version_))) {
    extended_ = true;
    valid_ = true;
  } else {
    // Zeroed before the retry, so nothing from the failed call survives and the extended fields
    // (service pack numbers, product type) read as 0.
    version_ = OSVERSIONINFOEXW{};
    version_.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    valid_ = ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version_)) != 0;
  }
}

// Takes the record as given and marks it extended; nothing is asked of the system.
SystemInfo::SystemInfo(const OSVERSIONINFOEXW& version, bool valid) : valid_(valid), extended_(true), version_(version) {}

std::wstring SystemInfo::WindowsFolder() const {
  wchar_t buffer[MAX_PATH];
  const UINT n = ::GetWindowsDirectoryW(buffer, MAX_PATH);
  // On success n excludes the terminator. A value at or above MAX_PATH is the size the call
  // needed, so both 0 and a too-long path give an empty string.
  return n && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

std::wstring SystemInfo::CurrentFolder() const {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buffer);
  // Same rule as WindowsFolder: 0 or a length needing more than MAX_PATH gives an empty string.
  return n && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

std::wstring SystemInfo::UserAppDataFolder() const { return ShellFolder(CSIDL_APPDATA); }
std::wstring SystemInfo::CommonAppDataFolder() const { return ShellFolder(CSIDL_COMMON_APPDATA); }

std::wstring SystemInfo::TempFolder() const {
  wchar_t buffer[1024];
  const DWORD n = ::GetTempPathW(1024, buffer);
  // Same rule with a 1024-character buffer, but failure falls back to "c:\\" rather than an empty
  // string.
  if (n == 0 || n >= 1024) return L"c:\\";
  std::wstring path(buffer, n);
  // GetTempPath ends its result with a backslash, which is dropped here: "C:\\Temp\\" becomes
  // "C:\\Temp".
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

std::wstring SystemInfo::UserProfileFolder() const {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  // The token is closed on both return paths below. size is in/out, and any failure gives an empty
  // string.
  ScopedHandle owner(token);
  wchar_t buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!::GetUserProfileDirectoryW(token, buffer, &size)) return std::wstring();
  return buffer;
}

bool SystemInfo::IsWin9x() const {
  // Only the 9x platform with major 4 and minor 0, 10 or 90 counts; any other minor answers false.
  return valid_ && version_.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && version_.dwMajorVersion == 4 &&
         (version_.dwMinorVersion == 0 || version_.dwMinorVersion == 10 || version_.dwMinorVersion == 90);
}

bool SystemInfo::IsNTUpToVista() const {
  const DWORD major = version_.dwMajorVersion, minor = version_.dwMinorVersion;
  // NT with major up to 4, 5.0 to 5.2, or any 6.x, so 6.1 passes. Major 10 fails, as the Windows
  // 10 test row expects.
  return IsNT() && (major == 6 || (major == 5 && minor <= 2) || major <= 4);
}

bool SystemInfo::IsNT4() const { return IsNT() && version_.dwMajorVersion <= 4; }
bool SystemInfo::IsXP() const { return IsNTVersion(5, 1); }
bool SystemInfo::IsNT4Family() const { return IsNT4(); }
bool SystemInfo::IsXPOr2003() const { return IsNTVersion(5, 1) || IsNTVersion(5, 2); }
bool SystemInfo::Is2003() const { return IsNTVersion(5, 2); }
bool SystemInfo::IsVista() const { return IsNTVersion(6, 0); }

bool SystemInfo::IsVersion7Workstation() const {
  return IsNTVersion(7, 0) && version_.wProductType == VER_NT_WORKSTATION;
}

bool SystemInfo::Is2008Server() const { return IsNTVersion(6, 0) && version_.wProductType == VER_NT_SERVER; }
bool SystemInfo::IsVistaOrLater() const { return IsNT() && version_.dwMajorVersion >= 6; }

bool SystemInfo::IsVistaSP1OrLater() const {
  const DWORD major = version_.dwMajorVersion, minor = version_.dwMinorVersion;
  // 6.0 needs service pack major 1 or more; 6.1 and above, or any major past 6, pass regardless.
  // Example: 6.0 with SP0 gives false, 6.0 with SP1 gives true.
  return IsNT() && ((major == 6 && minor == 0 && version_.wServicePackMajor >= 1) ||
                    (major == 6 && minor >= 1) || major > 6);
}

// Only version 5.1 with service pack major above 1: 5.1 SP2 gives true, 5.1 SP1 gives false, and
// 5.2 or 6.0 give false.
bool SystemInfo::IsXPSP2OrLater() const { return IsNTVersion(5, 1) && version_.wServicePackMajor > 1; }

// Reads the service pack text rather than wServicePackMajor. Lowercased "Service Pack 2" passes
// the prefix, and _wtoi("2") is 2, so the result is true. Empty text fails the prefix test, and a
// non-numeric tail gives 0, so both answer false.
bool SystemInfo::Is2003WithServicePack() const {
  if (!Is2003()) return false;
  const std::wstring text = ToLowerAscii(version_.szCSDVersion);
  const std::wstring prefix = L"service pack ";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  return _wtoi(text.c_str() + prefix.size()) != 0;
}

bool SystemInfo::Is2000() const { return IsNTVersion(5, 0); }

int SystemInfo::ColourDepth() const {
  HDC dc = ::GetDC(nullptr);
  // 0 when no screen DC can be had.
  const int bits = dc ? ::GetDeviceCaps(dc, BITSPIXEL) : 0;
  if (dc) ::ReleaseDC(nullptr, dc);
  return bits;
}

bool SystemInfo::GetTrayRect(RECT& taskbar, RECT& notificationArea) const {
  HWND bar = ::FindWindowW(L"Shell_TrayWnd", nullptr);
  // The taskbar window and its rectangle are required. A missing notification area falls back to
  // the whole taskbar rectangle and still returns true.
  if (!bar || !::GetWindowRect(bar, &taskbar)) return false;
  HWND tray = ::FindWindowExW(bar, nullptr, L"TrayNotifyWnd", nullptr);
  if (!tray || !::GetWindowRect(tray, &notificationArea)) notificationArea = taskbar;
  return true;
}

int SystemInfo::ScreenWidth() const { return ::GetSystemMetrics(SM_CXSCREEN); }
int SystemInfo::ScreenHeight() const { return ::GetSystemMetrics(SM_CYSCREEN); }

UINT SystemInfo::TaskbarEdge() const {
  APPBARDATA data{};
  data.cbSize = sizeof(data);
  // A zero result from the shell counts as failure, and the bottom edge is assumed.
  if (!::SHAppBarMessage(ABM_GETTASKBARPOS, &data)) return ABE_BOTTOM;
  return data.uEdge;
}

std::wstring SystemInfo::UserLanguageId() const {
  wchar_t buffer[16] = {};
  // Falls back to "0409" when the locale cannot be read.
  if (!::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ILANGUAGE, buffer, 16)) return L"0409";
  return buffer;
}

std::wstring SystemInfo::VersionText() const {
  return FormatW(L"%d.%d.%d", static_cast<int>(version_.dwMajorVersion), static_cast<int>(version_.dwMinorVersion),
                 static_cast<int>(version_.dwBuildNumber));
}

std::wstring SystemInfo::ServicePackMajorText() const { return FormatW(L"%d", version_.wServicePackMajor); }
std::wstring SystemInfo::ServicePackMinorText() const { return FormatW(L"%d", version_.wServicePackMinor); }

std::wstring SystemInfo::PlatformBitsText() const {
  // A 32-bit process on 64-bit Windows runs under WOW64; the version record
  // cannot tell the two apart.
  typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
  // Looked up at run time so a kernel32 without IsWow64Process still works. A missing function or
  // a failed call reports "32".
  const auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
  BOOL wow64 = FALSE;
  if (isWow64 && isWow64(::GetCurrentProcess(), &wow64) && wow64) return L"64";
  return L"32";
}

std::wstring SystemInfo::OSName() const {
  // Checked in this order, and anything else gives an empty string: later versions, 9x, or an
  // invalid record, since every check here requires NT.
  if (IsNT4()) return L"Windows NT4";
  if (Is2000()) return L"Windows 2000 Server";
  if (Is2003()) return L"Windows 2003 Server";
  if (IsXP()) return L"Windows XP";
  if (IsVista()) return L"Windows Vista";
  return std::wstring();
}

Application::Application() {
  std::wstring buffer(4096, L'\0');
  // n is the number of characters copied; 0 means failure and throws with the last error. resize
  // trims the unused nulls.
  const DWORD n = ::GetModuleFileNameW(nullptr, &buffer[0], 4096);
  if (n == 0) BASALT_THROW(static_cast<int32_t>(::GetLastError()), L"Application::Application() - GetModuleFileName failed");
  buffer.resize(n);
  path_ = buffer;
}

std::wstring Application::Folder() const {
  const size_t slash = path_.rfind(L'\\');
  if (slash == std::wstring::npos) BASALT_THROW(-1, L"Application::Folder() - no folder");
  // Keeps the backslash: "C:\\a\\b.exe" gives "C:\\a\\" here and "b.exe" from ExeName. A path with
  // no backslash throws.
  return path_.substr(0, slash + 1);
}

std::wstring Application::ExeName() const {
  const size_t slash = path_.rfind(L'\\');
  if (slash == std::wstring::npos) BASALT_THROW(-1, L"Application::ExeName() - no exe name");
  return path_.substr(slash + 1);
}

}  // namespace Basalt
