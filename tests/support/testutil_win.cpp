/*
 * File, folder and process helpers for the test exes, built on plain Win32 calls. RemoveTree walks
 * a folder depth-first and deletes links without following them. TempFolder uses RemoveTree to
 * clear the unique folder it makes under the temporary folder. RunProcess starts a command line
 * and waits with a deadline, optionally pumping the caller's messages. ReadFileBytes and
 * WriteFileBytes read or replace whole files.
 */
#include "tests/support/testutil_win.h"
#include "tests/support/unixlink_win.h"

#include <fstream>
#include <sstream>

#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/sysinfo.h"

namespace testutil {

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  // Failures are ignored throughout; the final RemoveDirectoryW simply fails if anything is left.
  Basalt::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (find) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      // A link goes, never what it leads to.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Where Unix links can be made, a link goes through RemoveUnixLink; otherwise a directory
        // link is removed as a directory, and failing that as a file.
        if (CanMakeUnixLinks()) {
          RemoveUnixLink(path);
        } else if (!::RemoveDirectoryW(path.c_str())) {
          ::DeleteFileW(path.c_str());
        }
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(find.get(), &data));
  }
  // Closes the search handle before removing the folder itself, since the handle is still open on
  // it.
  find.reset();
  ::RemoveDirectoryW(folder.c_str());
}

TempFolder::TempFolder() {
  static LONG counter = 0;
  const std::wstring base = Basalt::SystemInfo().TempFolder();
  // Process id, tick count and a process-wide counter keep apart the folders of parallel test
  // exes, repeated runs and several TempFolders in one process.
  path_ = Basalt::FormatW(L"%s\\dstest-%lu-%lu-%ld", base.c_str(), ::GetCurrentProcessId(), ::GetTickCount(),
                          ::InterlockedIncrement(&counter));
  ::CreateDirectoryW(path_.c_str(), nullptr);
}

TempFolder::~TempFolder() { RemoveTree(path_); }

std::wstring BuildRoot() {
  std::wstring folder = Basalt::Application().Folder();  // ...\build\win\foundation\ .
  folder.pop_back();
  return folder.substr(0, folder.rfind(L'\\'));
}

int RunProcess(const std::wstring& commandLine, DWORD timeoutMs, bool pumpMessages) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command-line buffer, so it gets a writable copy.
  std::wstring mutableLine = commandLine;
  if (!::CreateProcessW(nullptr, &mutableLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  Basalt::ScopedHandle process(pi.hProcess), thread(pi.hThread);
  const DWORD deadline = ::GetTickCount() + timeoutMs;
  for (;;) {
    const DWORD now = ::GetTickCount();
    // The signed difference keeps the remaining time right across a GetTickCount wraparound and
    // turns a passed deadline into a zero wait.
    const DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
    HANDLE h = process.get();
    const DWORD wait = pumpMessages ? ::MsgWaitForMultipleObjects(1, &h, FALSE, left, QS_ALLINPUT)
                                    : ::WaitForSingleObject(h, left);
    if (wait == WAIT_OBJECT_0) break;
    // WAIT_OBJECT_0 + 1 means input arrived for this thread; any other result, a timeout included,
    // gives -1 without ending the child.
    if (!pumpMessages || wait != WAIT_OBJECT_0 + 1) return -1;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

std::string ReadFileBytes(const std::wstring& path) {
  Basalt::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
  std::string bytes;
  // A missing or unopenable file gives an empty string, the same as an empty file.
  if (!file) return bytes;
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  return bytes;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  Basalt::ScopedFileHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  return file && ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace testutil
