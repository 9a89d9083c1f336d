#include "config/file_name.h"

#include "foundation/strings.h"

std::wstring FileNameFromUri(const std::wstring& uri) {
  const size_t slash = uri.rfind(L'/');
  return slash == std::wstring::npos ? uri : uri.substr(slash + 1);
}

namespace {

bool IsDeviceName(const std::wstring& name) {
  // Windows maps these to devices whatever the extension and case, and
  // ignores trailing spaces before the extension.
  std::wstring base = Basalt::ToLowerAscii(name.substr(0, name.find(L'.')));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  static const wchar_t* const kDevices[] = {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$", L"clock$"};
  for (const wchar_t* d : kDevices) {
    if (base == d) return true;
  }
  if (base.size() == 4 && (base.compare(0, 3, L"com") == 0 || base.compare(0, 3, L"lpt") == 0)) {
    const wchar_t n = base[3];
    // Digits 1-9 and the superscript digits Windows also treats as ports.
    return (n >= L'1' && n <= L'9') || n == 0x00B9 || n == 0x00B2 || n == 0x00B3;
  }
  return false;
}

}  // namespace

bool IsSafeFileName(const std::wstring& name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.find(L"..") != std::wstring::npos) return false;
  for (wchar_t c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case L'\\': case L'/': case L':': case L'<': case L'>': case L'"': case L'|': case L'?': case L'*':
        return false;
      default:
        break;
    }
  }
  if (name.back() == L'.' || name.back() == L' ') return false;
  return !IsDeviceName(name);
}
