// Native (non-Windows) build: the "ANSI code page" is UTF-8.
#include "foundation/strings.h"

namespace Basalt {

std::wstring AnsiToWide(const std::string& text) { return Utf8ToWide(text); }
std::string WideToAnsi(const std::wstring& text) { return WideToUtf8(text); }

}  // namespace Basalt
