// printf-style formatting with the Windows C runtime's rules on every build.
//
// The system's format strings were written for that runtime: in a wide format
// %s and %c take wide arguments and %S and %C narrow ones (the other way round
// in a narrow format), %I64d is 64-bit, %I32d and %ld are 32-bit on Windows.
// mingw's C++ mode and glibc read the same strings with C99 rules, so every
// formatting path of the system goes through these functions instead.
#pragma once
#include <cstdarg>
#include <string>

namespace Basalt {

// Appends the expansion to `out`. Returns false (leaving `out` partly
// written) for a format the runtime would reject: an unknown conversion,
// a dangling '%', or %n.
bool AppendFormatV(std::wstring& out, const wchar_t* format, va_list args);
bool AppendFormatV(std::string& out, const char* format, va_list args);

// Convenience forms; an invalid format yields an empty string.
std::wstring FormatW(const wchar_t* format, ...);
std::wstring FormatWV(const wchar_t* format, va_list args);
std::string FormatA(const char* format, ...);
std::string FormatAV(const char* format, va_list args);

}  // namespace Basalt
