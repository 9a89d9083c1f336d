#include "installer/queryvalue.h"

#include "foundation/strings.h"

namespace {

// Characters a query value keeps as they are: none of them can start,
// separate or end a parameter.
bool KeptInQueryValue(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '\'': case '(': case ')': case '*':
    case ',': case ':': case '@': case '/': case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::wstring EncodeQueryValue(const std::wstring& value) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  for (unsigned char c : Basalt::WideToUtf8(value)) {
    if (KeptInQueryValue(c)) {
      out.push_back(static_cast<wchar_t>(c));
    } else {
      out.push_back(L'%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
