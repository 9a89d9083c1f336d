// The guard's file-system side: handles opened without following a reparse
// point, final paths, and delete and rename through the checked handle.
#include "records/pathguard.h"

#include <cstring>
#include <utility>
#include <vector>

#include "foundation/handle.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "records/filestatus.h"

namespace {

constexpr int kAttempts = 3;
constexpr DWORD kRetryDelayMs = 100;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Vista's calls, looked up so the stub still starts where they are missing;
// there paths are taken as written and files deleted and moved by name.
using FinalPathFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
using SetInfoFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
constexpr int kFileRenameInfo = 3;
constexpr int kFileDispositionInfo = 4;
struct DispositionInfo {
  BOOLEAN deleteFile;
};
struct RenameInfo {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};

template <typename Fn>
Fn Kernel32(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

FinalPathFn FinalPathCall() {
  static const FinalPathFn call = Kernel32<FinalPathFn>("GetFinalPathNameByHandleW");
  return call;
}

SetInfoFn SetInfoCall() {
  static const SetInfoFn call = Kernel32<SetInfoFn>("SetFileInformationByHandle");
  return call;
}

// The handle's final path ("\\?\C:\..."); without the call, `path` as written.
std::wstring FinalPathOf(HANDLE handle, const std::wstring& path) {
  const FinalPathFn call = FinalPathCall();
  if (!call) return L"\\\\?\\" + path;
  std::wstring buffer(MAX_PATH, L'\0');
  for (int round = 0; round < 2; ++round) {
    const DWORD length = call(handle, &buffer[0], static_cast<DWORD>(buffer.size()), 0);
    if (length == 0) return std::wstring();
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.assign(length + 1, L'\0');
  }
  return std::wstring();
}

bool IsReparsePoint(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsMissingError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A folder's own final path in plain form (links followed); empty when it
// cannot be opened.
std::wstring FolderFinalPath(const std::wstring& folder) {
  Basalt::ScopedFileHandle handle(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return std::wstring();
  std::wstring plain = PlainFinalPath(FinalPathOf(handle.get(), folder));
  while (!plain.empty() && plain.back() == L'\\') plain.pop_back();
  return plain;
}

struct Opened {
  Basalt::ScopedFileHandle handle;
  bool missing = false;      // nothing there
  DWORD openError = 0;       // why it did not open (other than missing)
  GuardVerdict verdict = GuardVerdict::kNotInsideRoots;
};

}  // namespace

PathGuard::PathGuard(std::vector<std::wstring> roots) : roots_(std::move(roots)) {}

namespace {

class Inspector {
 public:
  explicit Inspector(const std::vector<std::wstring>& roots) : roots_(roots) {
    for (const std::wstring& root : roots) {
      const std::wstring final = FolderFinalPath(root);
      if (!final.empty()) finals_.push_back(final);
    }
  }

  // The root `path` lies in as written, or null.
  const std::wstring* RootOf(const std::wstring& path) const {
    for (const std::wstring& root : roots_) {
      if (IsPathInside(path, {root})) return &root;
    }
    return nullptr;
  }

  bool ReparseOnTheWay(const std::wstring& root, const std::wstring& path) const {
    for (const std::wstring& folder : FoldersBetween(root, path)) {
      if (IsReparsePoint(folder)) return true;
    }
    return false;
  }

  // Opens `path` without following a reparse point and judges it.
  void Open(const std::wstring& path, DWORD access, Opened& opened) const {
    const std::wstring* root = RootOf(path);
    if (!root) {
      opened.verdict = GuardVerdict::kNotInsideRoots;
      return;
    }
    GuardFacts facts;
    facts.reparseOnTheWay = ReparseOnTheWay(*root, path);
    opened.handle.reset(::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
    if (!opened.handle) {
      const DWORD error = ::GetLastError();
      opened.missing = IsMissingError(error) && !facts.reparseOnTheWay;
      opened.openError = error;
      opened.verdict = facts.reparseOnTheWay ? GuardVerdict::kReparseOnTheWay : GuardVerdict::kUnresolved;
      return;
    }
    opened.verdict = JudgeHandle(opened.handle.get(), path, facts);
  }

  // Judges the file open as `handle`, with what is known of its folders.
  GuardVerdict JudgeHandle(HANDLE handle, const std::wstring& path, GuardFacts facts) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info)) {
      facts.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    facts.finalPath = FinalPathOf(handle, path);
    return JudgeGuardFacts(facts, finals_);
  }

  // The folder that would hold `path` is inside the roots, as written and
  // as the file system resolves its deepest existing folder.
  GuardVerdict JudgeFolder(const std::wstring& path) const {
    const std::wstring* root = RootOf(path);
    if (!root) return GuardVerdict::kNotInsideRoots;
    std::wstring deepest = *root;
    for (const std::wstring& folder : FoldersBetween(*root, path)) {
      const DWORD attributes = ::GetFileAttributesW(folder.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) break;
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return GuardVerdict::kReparseOnTheWay;
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return GuardVerdict::kDirectory;
      deepest = folder;
    }
    const std::wstring final = FolderFinalPath(deepest);
    if (final.empty()) return GuardVerdict::kUnresolved;
    // What lies below the deepest existing folder, under its final path.
    const std::wstring below = NormalisePath(path).substr(NormalisePath(deepest).size());
    return IsPathInside(final + below, finals_) ? GuardVerdict::kAllowed : GuardVerdict::kResolvesOutside;
  }

 private:
  const std::vector<std::wstring>& roots_;
  std::vector<std::wstring> finals_;
};

void Refused(const wchar_t* what, const std::wstring& path, GuardVerdict verdict) {
  Trace(TRACE_ERROR, L"PathGuard - refusing to %s %s: %s", what, path.c_str(), GuardVerdictText(verdict));
}

bool DisposeOf(Opened& opened, const std::wstring& path) {
  const SetInfoFn call = SetInfoCall();
  if (!call) {
    opened.handle.reset();
    return ::DeleteFileW(path.c_str()) != 0;
  }
  DispositionInfo info{TRUE};
  return call(opened.handle.get(), kFileDispositionInfo, &info, sizeof(info)) != 0;
}

bool RenameTo(Opened& opened, const std::wstring& from, const std::wstring& to) {
  const SetInfoFn call = SetInfoCall();
  if (!call) {
    opened.handle.reset();
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  }
  // An NT path: the call hands the name to the file system as it is.
  const std::wstring name = L"\\??\\" + to;
  const size_t bytes = sizeof(RenameInfo) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  RenameInfo* info = reinterpret_cast<RenameInfo*>(buffer.data());
  info->replaceIfExists = TRUE;
  info->rootDirectory = nullptr;
  info->fileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->fileName, name.data(), name.size() * sizeof(wchar_t));
  return call(opened.handle.get(), kFileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

}  // namespace

bool PathGuard::Delete(const std::wstring& path) const {
  const Inspector inspector(roots_);
  for (int attempt = 1;; ++attempt) {
    Opened opened;
    inspector.Open(path, DELETE, opened);
    if (opened.missing) return true;
    if (opened.handle && opened.verdict != GuardVerdict::kAllowed) {
      Refused(L"delete", path, opened.verdict);
      return false;
    }
    if (!opened.handle && opened.verdict != GuardVerdict::kUnresolved) {
      Refused(L"delete", path, opened.verdict);
      return false;
    }
    if (opened.handle && DisposeOf(opened, path)) {
      Trace(TRACE_ERROR, L"File %s Deleted", path.c_str());
      return true;
    }
    if (attempt == kAttempts) break;
    Trace(TRACE_ERROR, L"Failed to delete file %s - Retrying", path.c_str());
    ::Sleep(kRetryDelayMs);
  }
  Trace(TRACE_ERROR, L"Failed to delete file %s - Giving up", path.c_str());
  return false;
}

bool PathGuard::Move(const std::wstring& from, const std::wstring& to) const {
  const Inspector inspector(roots_);
  const GuardVerdict folder = inspector.JudgeFolder(to);
  if (folder != GuardVerdict::kAllowed) {
    Refused(L"move a file to", to, folder);
    return false;
  }
  for (int attempt = 1;; ++attempt) {
    Opened source;
    inspector.Open(from, DELETE, source);
    if (source.handle && source.verdict != GuardVerdict::kAllowed) {
      Refused(L"move", from, source.verdict);
      return false;
    }
    if (source.handle) {
      // Something already at the target is replaced only when it is a plain
      // file inside the folders: never a folder, a junction or a link.
      Opened target;
      inspector.Open(to, 0, target);
      if (target.handle && target.verdict != GuardVerdict::kAllowed) {
        Refused(L"replace", to, target.verdict);
        return false;
      }
      target.handle.reset();
      if (RenameTo(source, from, to)) return true;
    } else if (source.missing) {
      Trace(TRACE_ERROR, L"PathGuard - cannot move %s: it is not there", from.c_str());
      return false;
    }
    if (attempt == kAttempts) break;
    Trace(TRACE_ERROR, L"Failed to move file %s to %s - Retrying", from.c_str(), to.c_str());
    ::Sleep(kRetryDelayMs);
  }
  Trace(TRACE_ERROR, L"Failed to move file %s to %s - Giving up", from.c_str(), to.c_str());
  return false;
}

bool PathGuard::MayHold(const std::wstring& path) const {
  const Inspector inspector(roots_);
  const GuardVerdict folder = inspector.JudgeFolder(path);
  if (folder != GuardVerdict::kAllowed) {
    Refused(L"use", path, folder);
    return false;
  }
  Opened file;
  inspector.Open(path, 0, file);
  if (!file.handle) return file.missing;
  if (file.verdict != GuardVerdict::kAllowed) {
    Refused(L"use", path, file.verdict);
    return false;
  }
  return true;
}

bool PathGuard::Clear(const std::wstring& path) const {
  const Inspector inspector(roots_);
  const GuardVerdict folder = inspector.JudgeFolder(path);
  if (folder != GuardVerdict::kAllowed) {
    Refused(L"create", path, folder);
    return false;
  }
  for (int attempt = 1;; ++attempt) {
    Opened opened;
    inspector.Open(path, DELETE, opened);
    if (opened.missing) return true;
    // A link opened as itself goes, never what it leads to. Anything whose
    // final path leaves the folders stays: some systems show a link as a
    // plain file that every delete, by name or by handle, would take its
    // end with.
    const bool linkItself = opened.verdict == GuardVerdict::kReparsePoint;
    if (opened.handle && opened.verdict != GuardVerdict::kAllowed && !linkItself) {
      Refused(L"make room for", path, opened.verdict);
      return false;
    }
    if (!opened.handle && opened.verdict != GuardVerdict::kUnresolved) {
      Refused(L"make room for", path, opened.verdict);
      return false;
    }
    if (opened.handle && DisposeOf(opened, path)) return true;
    if (attempt == kAttempts) break;
    ::Sleep(kRetryDelayMs);
  }
  Trace(TRACE_ERROR, L"PathGuard - cannot make room for %s", path.c_str());
  return false;
}

bool PathGuard::Holds(const std::wstring& path, void* handle) const {
  const Inspector inspector(roots_);
  const std::wstring* root = inspector.RootOf(path);
  GuardFacts facts;
  facts.reparseOnTheWay = root && inspector.ReparseOnTheWay(*root, path);
  const GuardVerdict verdict =
      root ? inspector.JudgeHandle(static_cast<HANDLE>(handle), path, facts) : GuardVerdict::kNotInsideRoots;
  if (verdict == GuardVerdict::kAllowed) return true;
  Refused(L"use", path, verdict);
  return false;
}
