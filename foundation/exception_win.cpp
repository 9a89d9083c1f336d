/*
 * Turns a Windows error code into text: SystemMessage asks the system for its message, and the two
 * public forms either put a fixed prefix before the whole text or keep only its first line.
 */
#include "foundation/exception.h"
#include "foundation/handle.h"

namespace {

// The system's message text for `code`, or empty when it has none.
std::wstring SystemMessage(uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The system buffer is freed when owner leaves scope, after the returned string has copied it;
  // when the call fails buffer stays null and nothing is freed.
  Basalt::ScopedLocalMem owner(buffer);
  return n ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

std::wstring Basalt::BaseException::FormatOSError(uint32_t code) {
  return L"Windows OS Error: " + SystemMessage(code);
}

std::wstring BaseException::FormatOSErrorLine(uint32_t code) {
  std::wstring text = SystemMessage(code);
  // With no system text the result is only the decimal code, without the prefix.
  if (text.empty()) return std::to_wstring(code);
  // System messages end in CR LF; a lone LF is the fallback cut.
  size_t cut = text.find(L"\r\n");
  if (cut == std::wstring::npos) cut = text.find(L'\n');
  if (cut != std::wstring::npos) text.resize(cut);
  return L"Windows OS Error: " + text;
}
