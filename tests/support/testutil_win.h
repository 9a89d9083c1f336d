// Small helpers shared by the Windows test exes.
#pragma once
#include <string>

#include "foundation/win.h"

namespace testutil {

// A fresh, empty folder under the temporary folder; removed by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::wstring& path() const { return path_; }
  std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Deletes `folder` with everything in it, as far as it can.
void RemoveTree(const std::wstring& folder);

// The build folder's root, found from the running test exe (<root>\<lib>\x.exe).
std::wstring BuildRoot();

// Runs a command line and returns its exit code (-1 if it cannot start or
// does not end in time). With pumpMessages the caller's windows keep
// answering while it waits (the child may send them messages).
int RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000, bool pumpMessages = false);

std::string ReadFileBytes(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool FileExists(const std::wstring& path);

}  // namespace testutil
