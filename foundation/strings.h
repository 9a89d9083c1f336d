// Text conversions between the system's wide strings and narrow encodings.
// Pure declarations: the ANSI conversions are implemented per platform
// (the Windows ANSI code page on Windows, UTF-8 on the native build).
#pragma once
#include <string>

namespace Basalt {

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);

// ASCII-only case folding: the system compares identifiers, not prose.
std::wstring ToLowerAscii(std::wstring text);

}  // namespace Basalt
