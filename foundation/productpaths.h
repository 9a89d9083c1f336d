// The product's fixed names on disk and in the registry, and the joining of
// Windows paths. Pure: no Windows header, so it is tested natively too.
#pragma once
#include <string>

namespace Basalt {

// The maker's folder in the machine's common application data folder.
constexpr const wchar_t kCompanyFolderName[] = L"Norvik";
// The download manager's folder inside it: trace logs, state files, run
// markers and the product folders.
constexpr const wchar_t kDownloadManagerFolderName[] = L"DownloadManager";
// Under HKEY_LOCAL_MACHINE: the trace log and download manager settings.
constexpr const wchar_t kProductRegistryKey[] = L"SOFTWARE\\Norvik\\DownloadManagerAPI";
// Under HKEY_LOCAL_MACHINE: its "DebugOutput" value switches the debug output on.
constexpr const wchar_t kDebugOutputRegistryKey[] = L"Software\\Norvik\\Lattice";

// `path` ending in one backslash: one is added unless it is there. An empty
// path becomes "\", never a relative name.
inline std::wstring WithBackslash(std::wstring path) {
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path;
}

// `folder` and `name` with one separator between them: "a\b" + "c" =
// "a\b\c"; a folder ending in "\" or "/" gets none more, and an empty folder
// gives `name` alone.
inline std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L'\\' + name;
}

// The maker's folder in `commonAppData`, ending in a backslash.
inline std::wstring CompanyFolderIn(const std::wstring& commonAppData) {
  return WithBackslash(commonAppData) + kCompanyFolderName + L'\\';
}

// The download manager's folder in `commonAppData`, ending in a backslash.
inline std::wstring DownloadManagerFolderIn(const std::wstring& commonAppData) {
  return CompanyFolderIn(commonAppData) + kDownloadManagerFolderName + L'\\';
}

}  // namespace Basalt
