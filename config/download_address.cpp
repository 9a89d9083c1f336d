#include "config/download_address.h"

#include "foundation/strings.h"

namespace {

bool IsHostCharacter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
         c == L'.' || c == L'_';
}

bool IsPort(const std::wstring& text) {
  // At most five digits keeps the sum small; 99999 passes this test but fails the range check.
  if (text.empty() || text.size() > 5) return false;
  unsigned long port = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    port = port * 10 + static_cast<unsigned long>(c - L'0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

bool IsDownloadAddress(const std::wstring& url) {
  for (wchar_t c : url) {
    if (c <= 0x20 || c >= 0x7F || c == L'\\') return false;
  }
  const std::wstring lower = Basalt::ToLowerAscii(url);
  size_t at;
  if (lower.compare(0, 7, L"http://") == 0) {
    at = 7;
  } else if (lower.compare(0, 8, L"https://") == 0) {
    at = 8;
  } else {
    return false;
  }
  const size_t authorityEnd = url.find_first_of(L"/?#", at);
  const std::wstring authority = url.substr(at, authorityEnd == std::wstring::npos ? std::wstring::npos
                                                                                    : authorityEnd - at);
  // Credentials in an address would be a secret stored in clear.
  if (authority.find(L'@') != std::wstring::npos) return false;

  std::wstring host = authority;
  if (!authority.empty() && authority[0] == L'[') {
    const size_t close = authority.find(L']');
    // close == 1 means empty brackets, "[]".
    if (close == std::wstring::npos || close == 1) return false;
    for (size_t i = 1; i < close; ++i) {
      const wchar_t c = authority[i];
      const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
      if (!hex && c != L':' && c != L'.') return false;
    }
    const std::wstring rest = authority.substr(close + 1);
    // After the closing bracket only nothing, or ':' with a valid port, may follow.
    return rest.empty() || (rest[0] == L':' && IsPort(rest.substr(1)));
  }
  // The first colon splits host from port, so "h:1:2" fails on the port "1:2".
  const size_t colon = authority.find(L':');
  if (colon != std::wstring::npos) {
    host = authority.substr(0, colon);
    if (!IsPort(authority.substr(colon + 1))) return false;
  }
  if (host.empty()) return false;
  for (wchar_t c : host) {
    if (!IsHostCharacter(c)) return false;
  }
  return true;
}
