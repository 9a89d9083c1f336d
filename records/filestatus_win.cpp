// State file writing and the engine's file helpers (Windows).
#include "records/filestatus.h"

#include "foundation/file_win.h"
#include "foundation/strings.h"
#include "foundation/sync_win.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "records/pathguard.h"
#include "records/statusreport.h"

namespace {

constexpr int kAttempts = 3;
constexpr DWORD kRetryDelayMs = 100;
// Far above any real state file (three paths and 66 numbers).
constexpr int64_t kMaxStateFileSize = 1 << 20;

bool FileExistsOnDisk(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool EndsWithBak(const std::wstring& path) {
  return path.size() >= 4 && Basalt::ToLowerAscii(path.substr(path.size() - 4)) == L".bak";
}

}  // namespace

bool RetryFile::Open(Basalt::CFile& file, uint32_t flags) {
  for (int attempt = 1;; ++attempt) {
    if (file.Open(path_, flags)) {
      if (attempt > 1) Trace(TRACE_ERROR, L"File %s Opened", path_.c_str());
      return true;
    }
    if (attempt == kAttempts) break;
    Trace(TRACE_ERROR, L"Failed to open file %s - retrying", path_.c_str());
    ::Sleep(kRetryDelayMs);
  }
  Trace(TRACE_ERROR, L"Failed to open file %s - Giving up", path_.c_str());
  return false;
}

bool RetryFile::Delete() {
  if (::GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  for (int attempt = 1;; ++attempt) {
    if (::DeleteFileW(path_.c_str())) {
      Trace(TRACE_ERROR, L"File %s Deleted", path_.c_str());
      return true;
    }
    if (attempt == kAttempts) break;
    Trace(TRACE_ERROR, L"Failed to delete file %s - Retrying", path_.c_str());
    ::Sleep(kRetryDelayMs);
  }
  Trace(TRACE_ERROR, L"Failed to delete file %s - Giving up", path_.c_str());
  return false;
}

namespace {

// Makes what was written to the storage file durable. A missing file has
// nothing to flush (its record is reset when it is next loaded or sized).
bool FlushStorage(const std::wstring& path) {
  if (!FileExistsOnDisk(path)) return true;
  Basalt::CFile storage;
  return storage.Open(path, kStorageOpenFlags) && storage.Flush();
}

// Writes `bytes` beside the state file and moves them over it, so a process
// killed mid-write leaves the previous state file, never a cut one.
bool ReplaceStateFile(const std::wstring& path, const std::string& bytes) {
  const std::wstring temporary = path + L".new";
  for (int attempt = 1;; ++attempt) {
    bool written;
    {
      Basalt::CFile file;
      written = file.Open(temporary, Basalt::kFileWrite | Basalt::kFileCreate) &&
                file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) && file.Flush();
    }
    if (written && ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    if (attempt == kAttempts) break;
    ::Sleep(kRetryDelayMs);  // a scanner or a reader may hold the file for a moment
  }
  RetryFile(temporary).Delete();
  return false;
}

}  // namespace

bool FileStatus::Serialize() {
  Trace(TRACE_DEBUG, L"FileStatus::Serialize() - %s", StateFilePath.c_str());
  std::lock_guard<std::mutex> writer(serializeLock);
  if (stateFileDeleted) {
    // The file is finished and in place: no state file may come back for it.
    Trace(TRACE_DEBUG, L"FileStatus::Serialize() - %s - End", StateFilePath.c_str());
    return true;
  }
  bool result = true;
  bool discard = false;
  std::string bytes;
  std::wstring storage;
  {
    Basalt::SharedGuard guard(lock);
    if (BytesComplete > BytesTotal) {
      Trace(TRACE_ERROR, L"FileStatus::Serialize() - Byte Count error Target: %I64d, Downloaded %I64d", BytesTotal,
            BytesComplete);
      discard = true;
    } else {
      // UTF-8 keeps every name; ASCII content is what it always was.
      bytes = Basalt::WideToUtf8(StateFileText());
      storage = GetStorageFilePath();
    }
  }
  if (!discard) {
    // Every byte the snapshot claims was written before it was taken; once
    // flushed, a crash or a power cut cannot take back what the state file says.
    if (!FlushStorage(storage)) {
      Trace(TRACE_ERROR, L"FileStatus::Serialize() - cannot flush the storage file %s", storage.c_str());
      result = false;
    } else if (ReplaceStateFile(StateFilePath, bytes)) {
      Basalt::SetFileGroupPermissions(StateFilePath, Basalt::kAuthenticatedUsers, Basalt::kFileAllAccess);
    } else {
      // The data stays: the previous state file describes less of it, which
      // a later write (or the next start) makes good.
      Trace(TRACE_ERROR, L"FileStatus::Serialize unable to create Status File %s", StateFilePath.c_str());
      result = false;
    }
  }
  if (discard) {
    Basalt::ExclusiveGuard guard(lock);
    Trace(TRACE_ERROR, L"FileStatus::Serialize deleting Target file %s", TargetPath.c_str());
    ChangeState(SizeCheck);
    ResetData();
    DeleteOwnFile(TargetPath);
    if (!EndsWithBak(TargetPath)) DeleteOwnFile(GetStorageFilePath());
    RetryFile(StateFilePath).Delete();
  }
  Trace(TRACE_DEBUG, L"FileStatus::Serialize() - %s - End", StateFilePath.c_str());
  return result;
}

void FileStatus::DeleteStateFile() {
  Trace(TRACE_DEBUG, L"FileStatus::DeleteStateFile() %s for %s", StateFilePath.c_str(), Uri.c_str());
  std::lock_guard<std::mutex> writer(serializeLock);
  stateFileDeleted = true;
  RetryFile(StateFilePath).Delete();
}

bool FileStatus::DeleteOwnFile(const std::wstring& path) const {
  return Roots.empty() ? RetryFile(path).Delete() : PathGuard(Roots).Delete(path);
}

std::unique_ptr<FileStatus> LoadStateFile(const std::wstring& stateFilePath, const StateFileReadOptions& options) {
  std::string bytes;
  {
    Basalt::CFile file;
    if (!file.Open(stateFilePath, Basalt::kFileRead)) return nullptr;
    const int64_t length = file.Length();
    if (length < 0 || length > kMaxStateFileSize)
      throw StateFileError(DS_WFILE, __LINE__, kStateFileTooLargeText, L"", L"");
    bytes.resize(static_cast<size_t>(length));
    size_t done = 0;
    while (done < bytes.size()) {
      const int64_t read = file.Read(&bytes[done], static_cast<uint32_t>(bytes.size() - done));
      if (read <= 0) break;
      done += static_cast<size_t>(read);
    }
    bytes.resize(done);  // a short read leaves a truncated, hence rejected, text
  }
  const std::wstring text = DecodeStateFileBytes(bytes);
  if (options.FileExists) return ParseStateFile(text, stateFilePath, options);
  StateFileReadOptions onDisk = options;
  onDisk.FileExists = FileExistsOnDisk;
  return ParseStateFile(text, stateFilePath, onDisk);
}
