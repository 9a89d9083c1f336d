/*
 * Wraps Windows file-system calls for the engine: whether a file or folder exists, a file's size,
 * a path's folder, free space on its volume, a new GUID string, and granting a group full access.
 * The functions keep no state and do not depend on one another. Failures come back as false, -1 or
 * an empty string, not as errors.
 */
#include "engine/enginefiles_win.h"

#include "foundation/sync_win.h"
#include "foundation/win.h"

#include <objbase.h>

namespace EngineFiles {

// A directory at the path counts as absent, so this returns false for it.
bool Exists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring FolderOf(const std::wstring& path) {
  // Either separator counts: "C:\a\b.txt" gives "C:\a", and a path with no separator gives an
  // empty string.
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool FolderExists(const std::wstring& folder) {
  // "C:" names the drive's current folder; "C:\" the drive itself.
  const std::wstring path = folder.size() == 2 && folder[1] == L':' ? folder + L"\\" : folder;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t Size(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
  // The size is the 64-bit join of the high and low halves: a high part of 1 and a low part of 0
  // give 4294967296.
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool FreeSpaceFor(const std::wstring& path, uint64_t& freeBytes) {
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return false;
  const std::wstring folder = path.substr(0, slash + 1);  // with its separator: a drive's root stays one
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return false;
  freeBytes = available.QuadPart;
  return true;
}

std::wstring NewGuidText() {
  GUID guid{};
  ::CoCreateGuid(&guid);
  wchar_t text[64] = {};
  ::StringFromGUID2(guid, text, 64);
  return text;
}

void GrantAccess(const std::wstring& path) {
  Basalt::SetFileGroupPermissions(path, Basalt::kAuthenticatedUsers, Basalt::kFileAllAccess);
}

}  // namespace EngineFiles
