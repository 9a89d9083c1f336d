// Small Windows helpers shared by the range engine's jobs and downloader.
#pragma once
#include <cstdint>
#include <string>

namespace EngineFiles {

bool Exists(const std::wstring& path);
// The folder part of a file's path (up to its last separator, without it).
std::wstring FolderOf(const std::wstring& path);
bool FolderExists(const std::wstring& folder);
// Size of an existing file, or -1.
int64_t Size(const std::wstring& path);
// Bytes the calling user may still write on the volume that holds `path`'s
// folder; false when that cannot be told.
bool FreeSpaceFor(const std::wstring& path, uint64_t& freeBytes);
// A new GUID in its braced text form.
std::wstring NewGuidText();
// Grants Authenticated Users full access, as every engine file gets.
void GrantAccess(const std::wstring& path);

}  // namespace EngineFiles
