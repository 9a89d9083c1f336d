// DSStamp.exe: stamps a built DownloadStub.exe with a vendor's manifests
// (see stampcommand.cpp for the command line, README for signing).
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "foundation/win.h"
#include "tools/stamp_win.h"

namespace {

// To a console as wide text; to a file or pipe as UTF-8.
void Write(DWORD which, const std::wstring& text) {
  if (text.empty()) return;
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, written = 0;
  if (::GetFileType(handle) == FILE_TYPE_CHAR && ::GetConsoleMode(handle, &mode)) {
    ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  std::wstring lines;  // Windows line ends in files
  for (const wchar_t c : text) {
    if (c == L'\n') lines += L'\r';
    lines += c;
  }
  const std::string bytes = Basalt::WideToUtf8(lines);
  ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  std::wstring out, err;
  const int code = RunStamp(args, out, err);
  Write(STD_OUTPUT_HANDLE, out);
  Write(STD_ERROR_HANDLE, err);
  return code;
}
