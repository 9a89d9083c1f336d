// Small Windows helpers shared by the download manager's files: file times,
// folders and the texts the interface hands in.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/win.h"

namespace managerwin {

constexpr size_t kMaxPath = 260;

inline uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

inline uint64_t NowUtc() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return FileTimeValue(now);
}

// The last-write time of a file, or 0 when there is no such file.
inline uint64_t LastWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  return FileTimeValue(data.ftLastWriteTime);
}

// Creates one folder level; an existing folder counts as made.
inline bool MakeFolder(const std::wstring& path) {
  return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

inline std::wstring TemporaryFolder() { return Basalt::WithBackslash(Basalt::SystemInfo().TempFolder()); }

inline bool EndsWithTmp(const std::wstring& name) {
  return name.size() >= 4 && Basalt::ToLowerAscii(name.substr(name.size() - 4)) == L".tmp";
}

inline std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

}  // namespace managerwin
