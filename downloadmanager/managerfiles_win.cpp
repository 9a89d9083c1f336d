/*
 * Locates, lists, ages and reads the files of the manager's jobs. MakeTargetPath turns a job and a
 * URI into a path in the job's folder under the operational folder, and GetFileName and GetBuffer
 * hand that path or the file's bytes to callers. LocalFilesOf gathers a job's files from its
 * folder and from its reports' target paths, and RemoveExpiredFiles and RefreshFileTimes act on
 * that list through last-write times, so refreshing a job's files keeps them past an earlier
 * cut-off. Deletions go through a PathGuard built from AllowedRoots.
 */
#include "downloadmanager/downloadmanager.h"

#include <exception>
#include <utility>

#include "downloadmanager/downloaderfactory.h"
#include "downloadmanager/jobrecords.h"
#include "downloadmanager/jobrules.h"
#include "downloadmanager/managerlog.h"
#include "downloadmanager/statusreportview.h"
#include "engine/downloader.h"
#include "engine/enginefiles_win.h"
#include "foundation/exception.h"
#include "foundation/file_win.h"
#include "foundation/handle.h"
#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"
#include "foundation/tracefile_win.h"
#include "foundation/win.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/pathguard.h"
#include "records/statusreport.h"

#include <objbase.h>
#include <wininet.h>

#include "downloadmanager/managerwin.h"

// The jobs' files on disk: targets, expiry, file times and the reading of
// finished files.

namespace {

// GetFileName's attempts while the file may still be moved into place.
constexpr int kFileNameAttempts = 4;

}  // namespace

using namespace managerwin;  // the manager's own helpers (managerwin.h)

// Empty when the URI's last segment is no plain file name or when the whole path would reach
// kMaxPath, leaving room for the terminator; only then is the job's folder made, one level only,
// so the operational folder must exist already. The job name is not checked here: callers check it
// first.
std::wstring DownloadManagerImpl::MakeTargetPath(const std::wstring& job, const std::wstring& uri) {
  const std::wstring name = TargetFileName(uri);
  if (name.empty()) return std::wstring();
  const std::wstring folder = OperationalFolder() + job;
  const std::wstring path = folder + L"\\" + name;
  if (path.size() >= kMaxPath) return std::wstring();
  MakeFolder(folder);
  return path;
}


// `disk.remove` refers to the local `paths`, so `disk` must not be kept past this call; deletions
// are limited to AllowedRoots.
int DownloadManagerImpl::CheckFilesOnDisk(StatusReport& report) {
  LocalFiles disk;
  disk.size = [](const std::wstring& path) { return EngineFiles::Size(path); };
  const PathGuard paths(AllowedRoots());
  disk.remove = [&paths](const std::wstring& path) { return paths.Delete(path); };
  return CheckIfFilesAlreadyAvailable(report, disk);
}
// --- Local files -----------------------------------------------------------------

std::vector<std::wstring> DownloadManagerImpl::LocalFilesOf(const std::wstring& job, bool withNewJob) {
  std::vector<std::wstring> paths;
  // An invalid name yields no files, so it never reaches the search pattern.
  if (!IsValidJobName(job)) return paths;
  const std::wstring folder = OperationalFolder() + job;
  WIN32_FIND_DATAW data{};
  Basalt::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*.*").c_str(), &data));
  if (find) {
    do {
      // Folders and ".tmp" files are not listed.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      if (EndsWithTmp(data.cFileName)) continue;
      paths.push_back(folder + L"\\" + data.cFileName);
    } while (::FindNextFileW(find.get(), &data));
  }
  // Targets with a destination of their own lie elsewhere.
  auto addTargets = [&](const StatusReport& report) {
    for (const auto& entry : report.Files) {
      // Each file record is read under its own shared lock.
      Basalt::SharedGuard fileGuard(entry.second->lock);
      const std::wstring& target = entry.second->TargetPath;
      bool listed = false;
      // Paths are compared normalised, so a target in the job's folder is listed once; a
      // LastWriteTime of 0 leaves out targets that are missing or are folders.
      for (const std::wstring& path : paths) listed = listed || NormalisePath(path) == NormalisePath(target);
      if (!listed && LastWriteTime(target) != 0) paths.push_back(target);
    }
  };
  // The new job's report counts only on request and only when its entry holds one; the old job's
  // report always counts.
  if (withNewJob) {
    Basalt::SharedGuard guard(newJobsLock_);
    const auto found = newJobs_.find(job);
    if (found != newJobs_.end() && found->second) addTargets(*found->second);
  }
  {
    Basalt::SharedGuard guard(oldJobsLock_);
    const auto found = oldJobs_.find(job);
    if (found != oldJobs_.end()) addTargets(*found->second);
  }
  return paths;
}

bool DownloadManagerImpl::RemoveExpiredFiles(const std::wstring& job) {
  uint64_t cutOff;
  {
    Basalt::SharedGuard guard(expiryLock_);
    const auto found = expiry_.find(job);
    // With no expiry recorded nothing is removed and false tells the caller so; the cut-off is
    // copied so the lock is released before any file work.
    if (found == expiry_.end()) return false;
    cutOff = found->second;
  }
  const PathGuard paths(AllowedRoots());
  for (const std::wstring& path : LocalFilesOf(job, true)) {
    const uint64_t written = LastWriteTime(path);
    // Only files written strictly before the cut-off go; 0 means the file vanished after listing.
    if (written != 0 && cutOff > written) {
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::RemoveExpiredFiles - %s", path.c_str());
      paths.Delete(path);
    }
  }
  return true;
}

void DownloadManagerImpl::RefreshFileTimes(const std::wstring& job) {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  // Sets each listed file's last-write time to now, so RemoveExpiredFiles keeps it unless its
  // cut-off lies after this moment; the new job's targets are not touched.
  for (const std::wstring& path : LocalFilesOf(job, false)) {
    // Opening for attribute writes only, with every sharing mode, lets files open elsewhere be
    // touched; files that fail to open are skipped.
    Basalt::ScopedFileHandle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    if (file) ::SetFileTime(file.get(), nullptr, nullptr, &now);
  }
}

int32_t DownloadManagerImpl::GetFileName(const wchar_t* jobName, const wchar_t* uri, wchar_t** buffer,
                                         uint32_t size) {
  const std::wstring job = Text(jobName);
  // An invalid job or a URI without a plain file name leaves the path empty, so every attempt
  // fails and DM_API_FILE_NOT_ON_DISK follows after kFileNameAttempts waits.
  const std::wstring path = IsValidJobName(job) ? MakeTargetPath(job, Text(uri)) : std::wstring();
  for (int attempt = 0; attempt < kFileNameAttempts; ++attempt) {
    if (!path.empty() && EngineFiles::Exists(path)) {
      // `size` counts characters and must hold the path and its terminator: a 14-character path
      // needs 15.
      if (!buffer || !*buffer || path.size() + 1 > size) {
        Trace(TRACE_ERROR, L"DownloadManagerImpl::GetFileName - failed to allocate buffer for file %s", path.c_str());
        return DM_API_BUFFER;
      }
      path.copy(*buffer, path.size());
      (*buffer)[path.size()] = L'\0';
      return DM_API_OK;
    }
    Trace(TRACE_ERROR, L"DownloadManagerImpl::GetFileName - failed to locate file %s", path.c_str());
    // The file may be on its way into place.
    ::Sleep(options_.timing.fileNameRetryMs);
  }
  return DM_API_FILE_NOT_ON_DISK;
}

int32_t DownloadManagerImpl::GetBuffer(const wchar_t* job, const wchar_t* uri, uint8_t* buffer, uint32_t* size) {
  if (!size) return DM_API_BUFFER;
  // Any path MakeTargetPath returns is shorter than kMaxPath, so it fits here with its terminator.
  wchar_t name[kMaxPath] = {};
  wchar_t* namePointer = name;
  const int32_t found = GetFileName(job, uri, &namePointer, kMaxPath);
  if (found != DM_API_OK) return found;
  const int64_t length = EngineFiles::Size(name);
  if (length < 0) return DM_API_FILE_OPEN;
  // A null buffer or one smaller than the file works as a size query: *size receives the file's
  // length, capped at 0xFFFFFFFF, and DM_API_BUFFER is returned. Files over 4 GiB always end here,
  // as no uint32_t size reaches their length.
  if (!buffer || static_cast<uint64_t>(*size) < static_cast<uint64_t>(length)) {
    *size = length > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
    Trace(TRACE_ERROR, L"DownloadManagerImpl::GetBuffer - failed to allocate buffer");
    return DM_API_BUFFER;
  }
  Basalt::CFile file;
  if (!file.Open(name, Basalt::kFileRead)) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::GetBuffer - failed to access file %s", name);
    return DM_API_FILE_OPEN;
  }
  uint32_t read = 0;
  // Reads repeat until the whole length has arrived; a zero or failed read ends with
  // DM_API_FILE_OPEN. An empty file skips the loop and returns size 0.
  while (read < static_cast<uint32_t>(length)) {
    const int64_t got = file.Read(buffer + read, static_cast<uint32_t>(length) - read);
    if (got <= 0) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::GetBuffer - failed to access file %s", name);
      return DM_API_FILE_OPEN;
    }
    read += static_cast<uint32_t>(got);
  }
  *size = read;
  return DM_API_OK;
}
