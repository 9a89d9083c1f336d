#include "tests/support/unixlink_win.h"

#include "foundation/strings.h"
#include "foundation/win.h"
#include "tests/support/testutil_win.h"

namespace testutil {
namespace {

using UnixNameFn = char*(__cdecl*)(const wchar_t*);

UnixNameFn UnixNameCall() {
  return reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

// The Unix path of a Windows path, quoted for a command line; empty when
// there is none.
std::wstring QuotedUnixName(const std::wstring& path) {
  const UnixNameFn call = UnixNameCall();
  if (!call) return std::wstring();
  char* name = call(path.c_str());
  if (!name) return std::wstring();
  const std::wstring text = Basalt::Utf8ToWide(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return L"\"" + text + L"\"";
}

// How long a one-file Unix command may take before the test gives up on it.
constexpr DWORD kCommandMs = 30000;

bool LinkThere(const std::wstring& link) { return ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Wine hands back the Unix program's process before the program has ended:
// waits, at most kCommandMs, until the link is there (or gone).
bool AwaitLink(const std::wstring& link, bool there) {
  const DWORD start = ::GetTickCount();
  while (LinkThere(link) != there) {
    if (::GetTickCount() - start > kCommandMs) return false;
    ::Sleep(20);
  }
  return true;
}

}  // namespace

bool CanMakeUnixLinks() { return UnixNameCall() != nullptr && FileExists(L"Z:\\bin\\ln"); }

bool MakeUnixLink(const std::wstring& link, const std::wstring& target) {
  const std::wstring from = QuotedUnixName(target);
  const std::wstring to = QuotedUnixName(link);
  if (from.empty() || to.empty()) return false;
  // Wine starts a Unix program named by its Windows path; its exit code
  // does not come back, so the result is read from the file system.
  RunProcess(L"Z:\\bin\\ln -s " + from + L" " + to, kCommandMs);
  return AwaitLink(link, true);
}

bool RemoveUnixLink(const std::wstring& link) {
  const std::wstring name = QuotedUnixName(link);
  if (name.empty()) return false;
  RunProcess(L"Z:\\bin\\rm -f " + name, kCommandMs);
  return AwaitLink(link, false);
}

}  // namespace testutil
