#include "downloadmanager/jobrules.h"

#include "config/file_name.h"
#include "foundation/strings.h"
#include "records/filestatus.h"

bool IsValidJobName(const std::wstring& name) {
  return name.size() <= kMaxJobNameLength && IsSafeFileName(name);
}

bool IsAcceptableUri(const std::wstring& uri) {
  if (uri.empty() || uri.size() > kMaxUriLength) return false;
  for (wchar_t c : uri) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  const std::wstring lower = Basalt::ToLowerAscii(uri);
  size_t host;
  if (lower.compare(0, 7, L"http://") == 0) {
    host = 7;
  } else if (lower.compare(0, 8, L"https://") == 0) {
    host = 8;
  } else {
    return false;
  }
  // The authority ends at the path, query or fragment; it needs a host
  // before any port, and no user name (nothing is sent on its behalf).
  const size_t end = uri.find_first_of(L"/?#", host);
  const std::wstring authority = uri.substr(host, end == std::wstring::npos ? std::wstring::npos : end - host);
  return !authority.empty() && authority[0] != L':' && authority.find(L'@') == std::wstring::npos;
}

std::wstring TargetFileName(const std::wstring& uri) {
  const std::wstring name = FileNameFromUri(uri);
  return IsSafeFileName(name) ? name : std::wstring();
}

bool IsAllowedDestination(const std::wstring& path, const std::vector<std::wstring>& roots) {
  return IsPathInside(path, roots);
}
