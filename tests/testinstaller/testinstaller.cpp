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
#include "installer/sha256.h"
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

// The SHA-256 of the file at `path`, or empty when it cannot be read.
std::wstring FileSha256(const std::wstring& path) {
  Basalt::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
  if (!file) return std::wstring();
  Sha256 hash;
  uint8_t buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) hash.Update(buffer, got);
  return Sha256::Hex(hash.Final());
}

void WriteJournal(const std::wstring& self, const wchar_t* commandLine) {
  wchar_t journal[MAX_PATH] = {};
  const DWORD n = ::GetEnvironmentVariableW(testinstaller::kJournalVariable, journal, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  testutil::AppendRecordLine(journal, FileSha256(self) + L"|" + self + L"|" + commandLine);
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
  WriteJournal(self.Path(), commandLine);
  RemoveRunKeyValues(commandLine);
  return 0;
}
