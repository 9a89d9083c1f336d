// A stand-in for a product's installer (see testinstaller.h). No window: it
// does its work and exits.
#include "tests/testinstaller/testinstaller.h"

#include <string>

#include "foundation/win.h"

#include <shellapi.h>

#include "foundation/handle.h"
#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "tests/support/recordfile_win.h"

namespace {

// The Run-key value names given with the option, split and unquoted by the
// usual command-line rules, so /REMOVERUNKEY="My Product" names "My Product".
void RemoveRunKeyValues(const wchar_t* commandLine) {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(commandLine, &count);
  const Basalt::ScopedLocalMem owner(args);  // one LocalAlloc'd block
  if (!args) return;
  const std::wstring option = Basalt::ToLowerAscii(testinstaller::kRemoveRunKeyOption);
  for (int i = 1; i < count; ++i) {
    const std::wstring arg = args[i];
    if (Basalt::ToLowerAscii(arg.substr(0, option.size())) != option) continue;
    // An empty name would be the key's default value, which is no entry.
    const std::wstring name = arg.substr(option.size());
    if (!name.empty()) Basalt::Registry(HKEY_CURRENT_USER).DeleteValue(testinstaller::kRunKeyPath, name);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const wchar_t* commandLine = ::GetCommandLineW();
  const Basalt::Application self;
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(testinstaller::kRecordFolderVariable, folder, MAX_PATH);
  const std::wstring record = length > 0 && length < MAX_PATH
                                  ? Basalt::WithBackslash(folder) + self.ExeName() + testinstaller::kRecordSuffix
                                  : self.Path() + testinstaller::kRecordSuffix;
  testutil::AppendRecordLine(record, commandLine);
  RemoveRunKeyValues(commandLine);
  return 0;
}
