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

namespace {

constexpr uint64_t kHour100ns = 3600ull * 10000000ull;
// GetFileName's attempts while the file may still be moved into place.
constexpr int kFileNameAttempts = 4;
constexpr size_t kMaxPath = 260;

const wchar_t* const kTimeoutMultiplierValue = L"DMTimeoutMultiplier";

uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

uint64_t NowUtc() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return FileTimeValue(now);
}

// The last-write time of a file, or 0 when there is no such file.
uint64_t LastWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  return FileTimeValue(data.ftLastWriteTime);
}

// Creates one folder level; an existing folder counts as made.
bool MakeFolder(const std::wstring& path) {
  return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring TemporaryFolder() { return Basalt::WithBackslash(Basalt::SystemInfo().TempFolder()); }

bool EndsWithTmp(const std::wstring& name) {
  return name.size() >= 4 && Basalt::ToLowerAscii(name.substr(name.size() - 4)) == L".tmp";
}

std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// The manager's own trace module, kept for the whole process: destroying a
// file module would close the trace log for everyone.
CTraceModule* g_managerLog = nullptr;

}  // namespace

DownloadManagerImpl& GetDownloadManager() {
  // Never destroyed: its thread must be stopped by Shutdown, not at exit.
  static DownloadManagerImpl* manager = new DownloadManagerImpl();
  return *manager;
}

IDownloadManagerAPI* GetDownloadManagerAPI() { return &GetDownloadManager(); }

DownloadManagerImpl::DownloadManagerImpl() : DownloadManagerImpl(DownloadManagerOptions()) {}

DownloadManagerImpl::DownloadManagerImpl(const DownloadManagerOptions& options)
    : Basalt::Thread(true), options_(options) {}

DownloadManagerImpl::~DownloadManagerImpl() {
  // The status thread uses this object: it ends before the members go.
  stop();
  Basalt::Thread::shutdown();
}

void DownloadManagerImpl::Configure(const DownloadManagerOptions& options) { options_ = options; }

// --- Set-up and shutdown ---------------------------------------------------------

void DownloadManagerImpl::SetUpTraceLog() {
  if (g_managerLog) return;
  const Basalt::TraceConfig config = Basalt::ReadTraceConfig();
  if (!config.present || config.level == 0) return;
  std::wstring path;
  if (!Basalt::Registry(HKEY_LOCAL_MACHINE).ReadString(Basalt::kProductRegistryKey, L"LogFile", path)) {
    const std::wstring commonAppData = Basalt::SystemInfo().CommonAppDataFolder();
    const std::wstring folder = Basalt::DownloadManagerFolderIn(commonAppData);
    if (MakeFolder(Basalt::CompanyFolderIn(commonAppData)) && MakeFolder(folder)) {
      path = folder + ManagerLogFileName(Basalt::Application().ExeName(), ::GetTickCount());
    } else {
      path = Basalt::SystemInfo().TempFolder() + L"\\LogFile.txt";
    }
  } else if (!(path.size() > 1 && path[1] == L':') && path.compare(0, 2, L"\\\\") != 0) {
    path = Basalt::Application().Folder() + path;
  }
  // The application has just opened it: its lines reach the file already.
  if (!ManagerOpensLogFile(LastWriteTime(path), NowUtc())) return;
  auto* module = new Basalt::CTraceFileLog(path, true, config.openMode, config.maxSize);
  module->setLevel(config.level);
  AddTraceModule(module);
  Basalt::SetFileGroupPermissions(module->path(), Basalt::kAuthenticatedUsers, Basalt::kFileAllAccess);
  g_managerLog = module;
}

bool DownloadManagerImpl::UsesModem() {
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::UsesModem()");
  bool dialUp = true;
  DWORD flags = 0;
  ::SetLastError(0);
  if (::InternetGetConnectedState(&flags, 0) || ::GetLastError() == 0) {
    std::vector<const wchar_t*> lines;
    dialUp = DialUpFromConnectionFlags(flags, &lines);
    for (const wchar_t* line : lines) Trace(TRACE_DEBUG, L"%s", line);
  } else {
    Trace(TRACE_ERROR, L"Error Determining if connection is dialup: %x - defaulting to dialup behaviour",
          ::GetLastError());
  }
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::UsesModem() - End");
  return dialUp;
}

void DownloadManagerImpl::MakeOperationalFolder() {
  std::wstring intended;
  std::wstring failed;
  if (options_.operationalFolder.empty()) {
    const std::wstring commonAppData = Basalt::SystemInfo().CommonAppDataFolder();
    const std::wstring base = Basalt::CompanyFolderIn(commonAppData);
    intended = Basalt::DownloadManagerFolderIn(commonAppData);
    if (!MakeFolder(base)) {
      failed = base;
    } else if (!MakeFolder(intended)) {
      failed = intended;
    }
  } else {
    intended = Basalt::WithBackslash(options_.operationalFolder);
    if (!MakeFolder(intended)) failed = intended;
  }
  std::lock_guard<std::mutex> guard(folderLock_);
  intendedFolder_ = intended;
  operationalFolder_ = intended;
  if (!failed.empty()) {
    Trace(TRACE_ERROR, L"Failed to create/open operational directory %s", failed.c_str());
    operationalFolder_ = TemporaryFolder();
  }
}

std::wstring DownloadManagerImpl::OperationalFolder() const {
  std::lock_guard<std::mutex> guard(folderLock_);
  return operationalFolder_;
}

std::vector<std::wstring> DownloadManagerImpl::AllowedRoots() const {
  // The product folder lies in the operational folder; the temporary folder
  // stands in for either when it cannot be made.
  std::lock_guard<std::mutex> guard(folderLock_);
  return {intendedFolder_, operationalFolder_, TemporaryFolder()};
}

uint64_t DownloadManagerImpl::NetworkTimeoutMs() const {
  if (options_.timing.stallTimeoutMs != 0) return options_.timing.stallTimeoutMs;
  return static_cast<uint64_t>(timeoutSeconds_.load()) * 1000;
}

void DownloadManagerImpl::Initialize() {
  if (initialized_) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Initialize() - already initialised");
    return;
  }
  try {
    SetUpTraceLog();
    DownloaderFactory::Initialize(comFlags_);
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Initialize()");
    DWORD stored = 0;
    const bool hasMultiplier =
        Basalt::Registry(HKEY_LOCAL_MACHINE).ReadDWORD(Basalt::kProductRegistryKey, kTimeoutMultiplierValue, stored);
    dialUp_ = UsesModem();
    multiplier_ = ::TimeoutMultiplier(hasMultiplier, stored, dialUp_);
    timeoutSeconds_ = ScaledTimeoutSeconds(timeoutSeconds_, multiplier_);
    MakeOperationalFolder();
    Trace(TRACE_DEBUG, L"Using Http Range Downloader %s", dialUp_ ? L"over dialup" : L"");
    downloader_ = DownloaderFactory::GetDownloader(DownloaderFactory::kHttpRange);
    if (!downloader_) BASALT_THROW(DM_ERR_GENERAL, L"DownloadManagerImpl::Initialize() - no downloader");
    downloader_->StartOperation();
    paused_ = false;
    if (!start()) BASALT_THROW(DM_ERR_GENERAL, L"DownloadManagerImpl::Initialize() - status thread did not start");
    initialized_ = true;
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Initialize() - Exception");
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
  } catch (...) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Initialize() - Exception");
  }
}

void DownloadManagerImpl::Shutdown() {
  try {
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Shutdown()");
    shutdown();
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Shutdown() - cleaning up old Jobs");
    {
      Basalt::ExclusiveGuard guard(oldJobsLock_);
      oldJobs_.clear();
    }
    {
      Basalt::ExclusiveGuard guard(transferredLock_);
      transferred_.clear();
    }
    {
      Basalt::ExclusiveGuard guard(listenerLock_);
      listeners_.clear();
    }
    {
      std::lock_guard<std::mutex> guard(retireLock_);
      jobsToRetire_.clear();
    }
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Shutdown() - cleaning up new Jobs");
    {
      Basalt::ExclusiveGuard guard(newJobsLock_);
      newJobs_.clear();
    }
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Shutdown() - Uninitializing Downloaders");
    DownloaderFactory::Uninitialize();
    downloader_ = nullptr;
    ::Sleep(options_.timing.shutdownSettleMs);
  } catch (...) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Shutdown() - Exception");
  }
  initialized_ = false;
}

// --- Jobs and targets --------------------------------------------------------------

int32_t DownloadManagerImpl::CreateJob(const wchar_t* jobName) {
  const std::wstring job = Text(jobName);
  if (!IsValidJobName(job)) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - unusable job name \"%s\"", job.c_str());
    return DM_API_FAILED;
  }
  if (!downloader_) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - not initialised");
    return DM_API_FAILED;
  }
  try {
    Basalt::ExclusiveGuard newGuard(newJobsLock_);
    if (newJobs_.count(job)) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - job already exists");
      return DM_API_JOB_EXISTS;
    }
    newJobs_[job] = std::make_unique<StatusReport>();
    struct Known {
      std::wstring uri;
      std::wstring target;
      int64_t expectedSize;
    };
    std::vector<Known> known;
    bool isOld;
    {
      Basalt::SharedGuard oldGuard(oldJobsLock_);
      const auto old = oldJobs_.find(job);
      isOld = old != oldJobs_.end();
      if (isOld) {
        for (const std::wstring& uri : old->second->FileOrder) {
          const FileStatus* file = old->second->FindFile(uri);
          if (!file) continue;
          Basalt::SharedGuard fileGuard(file->lock);
          known.push_back({uri, file->TargetPath, file->ExpectedSize});
        }
      }
    }
    // The job's files as the back end has them now.
    auto current = std::make_unique<StatusReport>();
    if (isOld) {
      // Defined again in this run: it keeps its files and their places.
      for (const Known& file : known) DoAddTarget(job, file.uri.c_str(), file.target.c_str(), file.expectedSize);
      downloader_->GetFilesForJob(job, *current);
      if (!current->Files.empty()) {
        Basalt::ExclusiveGuard oldGuard(oldJobsLock_);
        std::unique_ptr<StatusReport>& old = oldJobs_[job];
        if (old) {
          int32_t error;
          {
            Basalt::SharedGuard reportGuard(old->lock);
            error = old->Error;
          }
          current->SetError(error);
        }
        old = std::move(current);
      }
    } else {
      downloader_->GetFilesForJob(job, *current);
      // A job known only from an earlier run's state files.
      if (!current->Files.empty()) {
        Basalt::ExclusiveGuard oldGuard(oldJobsLock_);
        oldJobs_[job] = std::move(current);
      }
    }
    return DM_API_OK;
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - %s", e.GetMessage().c_str());
  } catch (const std::exception& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - %S", e.what());
  }
  return DM_API_FAILED;
}

std::wstring DownloadManagerImpl::MakeTargetPath(const std::wstring& job, const std::wstring& uri) {
  const std::wstring name = TargetFileName(uri);
  if (name.empty()) return std::wstring();
  const std::wstring folder = OperationalFolder() + job;
  const std::wstring path = folder + L"\\" + name;
  if (path.size() >= kMaxPath) return std::wstring();
  MakeFolder(folder);
  return path;
}

int32_t DownloadManagerImpl::DoAddTarget(const std::wstring& job, const wchar_t* uriText, const wchar_t* destination,
                                         int64_t size) {
  const auto found = newJobs_.find(job);
  if (found == newJobs_.end()) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::DoAddTarget - job not created");
    return DM_API_JOB_UNKNOWN;
  }
  StatusReport* report = found->second.get();
  if (!report) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::DoAddTarget - Failed to access status report for job");
    return DM_API_FAILED;
  }
  const std::wstring uri = Text(uriText);
  for (const std::wstring& known : report->FileOrder) {
    if (known == uri) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::DoAddTarget - URI Already defined for job");
      return DM_API_URI_EXISTS;
    }
  }
  if (!IsAcceptableUri(uri)) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::DoAddTarget - unusable URI \"%s\"", uri.c_str());
    return DM_API_FAILED;
  }
  std::wstring target;
  if (destination) {
    target = destination;
    if (!IsAllowedDestination(target, AllowedRoots())) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::DoAddTarget - destination outside the download folders \"%s\"",
            target.c_str());
      return DM_API_FAILED;
    }
  } else {
    target = MakeTargetPath(job, uri);
    if (target.empty()) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::DoAddTarget - the URI names no file \"%s\"", uri.c_str());
      return DM_API_FAILED;
    }
  }
  auto file = std::make_unique<FileStatus>(uri, target, L"", L"", 0, 0);
  if (size != 0) file->SetExpectedSize(size);
  report->AddFile(std::move(file));
  return DM_API_OK;
}

int32_t DownloadManagerImpl::AddJobTarget(const wchar_t* job, const wchar_t* uri) {
  return AddJobTargetWithPath(job, uri, nullptr);
}

int32_t DownloadManagerImpl::AddJobTargetWithSize(const wchar_t* job, const wchar_t* uri, uint32_t size) {
  try {
    // Exclusive: the job's report changes.
    Basalt::ExclusiveGuard guard(newJobsLock_);
    return DoAddTarget(Text(job), uri, nullptr, size);
  } catch (...) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::AddJobTargetWithSize - Exception");
    return DM_API_FAILED;
  }
}

int32_t DownloadManagerImpl::AddJobTargetWithPath(const wchar_t* job, const wchar_t* uri, const wchar_t* path) {
  try {
    Basalt::ExclusiveGuard guard(newJobsLock_);
    return DoAddTarget(Text(job), uri, path, 0);
  } catch (...) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::AddJobTargetWithPath - Exception");
    return DM_API_FAILED;
  }
}

int DownloadManagerImpl::CheckFilesOnDisk(StatusReport& report) {
  LocalFiles disk;
  disk.size = [](const std::wstring& path) { return EngineFiles::Size(path); };
  const PathGuard paths(AllowedRoots());
  disk.remove = [&paths](const std::wstring& path) { return paths.Delete(path); };
  return CheckIfFilesAlreadyAvailable(report, disk);
}

int32_t DownloadManagerImpl::StartJob(const wchar_t* jobName, IDownloadManagerStatusUpdate* listener) {
  Trace(TRACE_DEBUG, L"-------------------------------------->DownloadManagerImpl::StartJob");
  const std::wstring job = Text(jobName);
  if (!IsValidJobName(job)) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::StartJob - unusable job name \"%s\"", job.c_str());
    return DM_API_JOB_UNKNOWN;
  }
  if (!downloader_) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::StartJob - not initialised");
    return DM_API_FAILED;
  }
  int32_t result = DM_API_FAILED;
  try {
    RemoveExpiredFiles(job);
    Basalt::ExclusiveGuard newGuard(newJobsLock_);
    const auto fresh = newJobs_.find(job);
    if (fresh == newJobs_.end()) {
      // A restart, or a job known only from an earlier run; the listener
      // of the first start stays.
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - No new job added - looking for old job");
      Basalt::SharedGuard oldGuard(oldJobsLock_);
      const auto old = oldJobs_.find(job);
      if (old == oldJobs_.end()) {
        Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - failed to find old job");
        return DM_API_JOB_UNKNOWN;
      }
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - found old job");
      // The records as the back end has them now: it moves the job's byte
      // count by the difference to what it is given, so counts copied before
      // the last bytes came in would leave the job above 100 % for good.
      int32_t error = DM_ERR_OK;
      downloader_->GetPercentComplete(job, *old->second, error);
      CheckFilesOnDisk(*old->second);
      downloader_->AddToJob(job, *old->second);
    } else {
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - found new job");
      if (!fresh->second) {
        Trace(TRACE_ERROR, L"DownloadManagerImpl::StartJob - Failed to access status report for job");
        return DM_API_FAILED;
      }
      {
        Basalt::ExclusiveGuard oldGuard(oldJobsLock_);
        std::unique_ptr<StatusReport>& old = oldJobs_[job];
        StatusReport& report = *fresh->second;
        if (!old) {
          Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - new job doesnt match an old job");
          CheckFilesOnDisk(report);
          old = std::move(fresh->second);
          downloader_->AddToJob(job, report);
        } else {
          Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - new job matches old job - updating state");
          JobMerge merge = MergeJobs(*old, report);
          if (!merge.toRemove->Files.empty()) {
            Trace(TRACE_DEBUG, L"Removing %d Files for old job not found in new job",
                  static_cast<int>(merge.toRemove->Files.size()));
            downloader_->RemoveFromJob(job, *merge.toRemove);
          }
          if (!merge.toAdd->Files.empty()) {
            Trace(TRACE_DEBUG, L"Checking if files to add to old job are already available");
            CheckFilesOnDisk(*merge.toAdd);
          }
          Trace(TRACE_DEBUG, L"Checking if files in old job are already available");
          CheckFilesOnDisk(report);
          old = std::move(fresh->second);
          if (!merge.toAdd->Files.empty()) {
            Trace(TRACE_DEBUG, L"Adding %d Files for new job not found in old job",
                  static_cast<int>(merge.toAdd->Files.size()));
            downloader_->AddToJob(job, *merge.toAdd);
          }
          downloader_->UpdateExpectedSizes(job, report);
        }
        newJobs_.erase(fresh);
        Basalt::ExclusiveGuard listenerGuard(listenerLock_);
        listeners_[job] = listener;
      }
    }
    result = StartWatchedJob(job);
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::StartJob - %s", e.GetMessage().c_str());
    result = DM_API_FAILED;
  } catch (const std::exception& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::StartJob - %S", e.what());
    result = DM_API_FAILED;
  }
  Trace(TRACE_DEBUG, L"-------------------------------------->DownloadManagerImpl::StartJob - End");
  return result;
}

int32_t DownloadManagerImpl::StartWatchedJob(const std::wstring& job) {
  Basalt::SharedGuard oldGuard(oldJobsLock_);
  const auto found = oldJobs_.find(job);
  if (found == oldJobs_.end()) return DM_API_JOB_UNKNOWN;
  StatusReport& report = *found->second;
  bool complete;
  {
    Basalt::ExclusiveGuard reportGuard(report.lock);
    report.LastProgressTime = TickCount();
    complete = report.Complete;
  }
  int32_t code;
  if (complete) {
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - Job is transferred");
    code = DM_ERR_JOB_TRANSFERRED;
  } else {
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - Start Download");
    code = downloader_->StartDownload(job);
  }
  switch (code) {
    case DM_ERR_GENERAL:
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - General ERROR");
      downloader_->Pause(job);
      return DM_API_FAILED;
    case DM_ERR_JOB_NOT_FOUND:
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - ERROR: Job Not created");
      downloader_->Pause(job);
      return DM_API_JOB_UNKNOWN;
    case DM_ERR_JOB_TRANSFERRED: {
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - Call Complete Download");
      downloader_->CompleteDownload(job);
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - Job Complete");
      {
        Basalt::ExclusiveGuard reportGuard(report.lock);
        report.Complete = true;
      }
      Basalt::ExclusiveGuard transferredGuard(transferredLock_);
      transferred_.insert(job);
      break;
    }
    default:
      break;
  }
  return DM_API_OK;
}

int32_t DownloadManagerImpl::CompleteJob(const wchar_t* jobName) {
  const std::wstring job = Text(jobName);
  if (!downloader_ || !IsValidJobName(job)) return DM_API_FAILED;
  int32_t result = DM_ERR_GENERAL;
  try {
    result = downloader_->CompleteDownload(job);
    if (result == DM_ERR_OK) {
      RefreshFileTimes(job);
      bool complete = false;
      if (!FilesInPlace(job, complete)) {
        result = DM_ERR_STORAGE_FILE;
      } else if (complete) {
        // Done with: the back end forgets the job, so the same job defined
        // again later looks at the disk afresh instead of finding its files
        // finished (and their storage files gone).
        downloader_->EndDownload(job);
      }
    }
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CompleteJob - %s", e.GetMessage().c_str());
  }
  std::lock_guard<std::mutex> guard(retireLock_);
  jobsToRetire_.insert(job);
  return result;
}

bool DownloadManagerImpl::FilesInPlace(const std::wstring& job, bool& complete) {
  complete = false;
  Basalt::SharedGuard oldGuard(oldJobsLock_);
  const auto found = oldJobs_.find(job);
  if (found == oldJobs_.end()) return true;
  StatusReport& report = *found->second;
  {
    Basalt::SharedGuard reportGuard(report.lock);
    if (!report.Complete) return true;
  }
  complete = true;
  bool inPlace = true;
  for (const auto& entry : report.Files) {
    std::wstring target;
    uint64_t total;
    {
      Basalt::SharedGuard fileGuard(entry.second->lock);
      target = entry.second->TargetPath;
      total = entry.second->BytesTotal;
    }
    const int64_t size = EngineFiles::Size(target);
    // A total of 1 stands for a size never learnt.
    if (size < 0 || (total != 1 && static_cast<uint64_t>(size) != total)) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::CompleteJob - %s is not in place (%I64d bytes of %I64u)",
            target.c_str(), size, total);
      inPlace = false;
    }
  }
  return inPlace;
}

int32_t DownloadManagerImpl::FlushJob(const wchar_t* jobName) {
  const std::wstring job = Text(jobName);
  if (!IsValidJobName(job)) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::FlushJob - unusable job name \"%s\"", job.c_str());
    return DM_API_FAILED;
  }
  try {
    {
      Basalt::SharedGuard oldGuard(oldJobsLock_);
      if (!oldJobs_.count(job)) {
        Trace(TRACE_DEBUG, L"DownloadManagerImpl::FlushJob - Failed to find job may already be complete");
      }
    }
    const std::vector<std::wstring> targets = LocalFilesOf(job, true);
    if (downloader_) {
      // The back end forgets the files with their state files, storage files
      // and targets: state left on disk would be picked up by a later start.
      StatusReport files;
      downloader_->GetFilesForJob(job, files);
      if (!files.Files.empty()) downloader_->RemoveFromJob(job, files);
      downloader_->EndDownload(job);
    }
    {
      Basalt::ExclusiveGuard newGuard(newJobsLock_);
      newJobs_.erase(job);
      Basalt::ExclusiveGuard oldGuard(oldJobsLock_);
      oldJobs_.erase(job);
      Basalt::ExclusiveGuard transferredGuard(transferredLock_);
      transferred_.erase(job);
      Basalt::ExclusiveGuard listenerGuard(listenerLock_);
      listeners_.erase(job);
    }
    SetFileExpiry(job.c_str(), 0);
    RemoveExpiredFiles(job);
    // And the targets elsewhere that the back end no longer knew.
    const PathGuard paths(AllowedRoots());
    for (const std::wstring& path : targets) paths.Delete(path);
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::FlushJob - %s", e.GetMessage().c_str());
  }
  return DM_API_OK;
}

int32_t DownloadManagerImpl::PauseJob(const wchar_t* job) {
  Basalt::ExclusiveGuard guard(pauseLock_);
  if (!paused_) {
    paused_ = true;
    if (downloader_) downloader_->Pause(Text(job));
  }
  return DM_API_OK;
}

int32_t DownloadManagerImpl::ResumeJob(const wchar_t* job) {
  Basalt::ExclusiveGuard guard(pauseLock_);
  if (paused_) {
    paused_ = false;
    if (downloader_) downloader_->Resume(Text(job));
  }
  return DM_API_OK;
}

int32_t DownloadManagerImpl::SetProxyData(bool useProxy, const wchar_t* address, const wchar_t* port,
                                          const wchar_t* user, const wchar_t* password) {
  DownloaderFactory::SetProxyData(Text(address), Text(port), Text(user), Text(password), useProxy);
  return DM_API_OK;
}

void DownloadManagerImpl::SetFileExpiry(const wchar_t* job, uint32_t hours) {
  const uint64_t now = NowUtc();
  const uint64_t age = static_cast<uint64_t>(hours) * kHour100ns;
  Basalt::ExclusiveGuard guard(expiryLock_);
  expiry_[Text(job)] = now > age ? now - age : 0;
}

void DownloadManagerImpl::SetCOMInitFlags(uint32_t flags) { comFlags_ = flags; }

void DownloadManagerImpl::SetTimeout(uint32_t seconds) { timeoutSeconds_ = ScaledTimeoutSeconds(seconds, multiplier_); }

// --- Local files -----------------------------------------------------------------

std::vector<std::wstring> DownloadManagerImpl::LocalFilesOf(const std::wstring& job, bool withNewJob) {
  std::vector<std::wstring> paths;
  if (!IsValidJobName(job)) return paths;
  const std::wstring folder = OperationalFolder() + job;
  WIN32_FIND_DATAW data{};
  Basalt::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*.*").c_str(), &data));
  if (find) {
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      if (EndsWithTmp(data.cFileName)) continue;
      paths.push_back(folder + L"\\" + data.cFileName);
    } while (::FindNextFileW(find.get(), &data));
  }
  // Targets with a destination of their own lie elsewhere.
  auto addTargets = [&](const StatusReport& report) {
    for (const auto& entry : report.Files) {
      Basalt::SharedGuard fileGuard(entry.second->lock);
      const std::wstring& target = entry.second->TargetPath;
      bool listed = false;
      for (const std::wstring& path : paths) listed = listed || NormalisePath(path) == NormalisePath(target);
      if (!listed && LastWriteTime(target) != 0) paths.push_back(target);
    }
  };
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
    if (found == expiry_.end()) return false;
    cutOff = found->second;
  }
  const PathGuard paths(AllowedRoots());
  for (const std::wstring& path : LocalFilesOf(job, true)) {
    const uint64_t written = LastWriteTime(path);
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
  for (const std::wstring& path : LocalFilesOf(job, false)) {
    Basalt::ScopedFileHandle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    if (file) ::SetFileTime(file.get(), nullptr, nullptr, &now);
  }
}

int32_t DownloadManagerImpl::GetFileName(const wchar_t* jobName, const wchar_t* uri, wchar_t** buffer,
                                         uint32_t size) {
  const std::wstring job = Text(jobName);
  const std::wstring path = IsValidJobName(job) ? MakeTargetPath(job, Text(uri)) : std::wstring();
  for (int attempt = 0; attempt < kFileNameAttempts; ++attempt) {
    if (!path.empty() && EngineFiles::Exists(path)) {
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
  wchar_t name[kMaxPath] = {};
  wchar_t* namePointer = name;
  const int32_t found = GetFileName(job, uri, &namePointer, kMaxPath);
  if (found != DM_API_OK) return found;
  const int64_t length = EngineFiles::Size(name);
  if (length < 0) return DM_API_FILE_OPEN;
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

// --- The status thread --------------------------------------------------------------

uint32_t DownloadManagerImpl::run() {
  const HRESULT com = ::CoInitializeEx(nullptr, comFlags_);
  for (;;) {
    const DWORD wait = ::WaitForSingleObject(stopEvent_.get(), options_.timing.passIntervalMs);
    if (wait == WAIT_OBJECT_0) break;
    if (wait != WAIT_TIMEOUT) continue;
    // A failed pass must not end the watching of every job.
    try {
      if (!Pass()) break;
    } catch (const Basalt::BaseException& e) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::Run - %s", e.GetMessage().c_str());
    } catch (const std::exception& e) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::Run - %S", e.what());
    }
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  ::SetEvent(finishedEvent_.get());
  return 0;
}

bool DownloadManagerImpl::Pass() {
  {
    Basalt::SharedGuard oldGuard(oldJobsLock_);
    if (waitForStop(0)) return false;
    if (paused_) {
      // Time spent paused is no stall: the clocks start at the resume.
      const uint32_t now = TickCount();
      for (auto& entry : oldJobs_) {
        Basalt::ExclusiveGuard reportGuard(entry.second->lock);
        entry.second->LastProgressTime = now;
      }
      return true;
    }
    bool passChecked = false;
    for (auto& entry : oldJobs_) {
      const std::wstring& job = entry.first;
      StatusReport& report = *entry.second;
      Basalt::SharedGuard listenerGuard(listenerLock_);
      const auto listener = listeners_.find(job);
      if (listener == listeners_.end() || !listener->second) continue;
      int32_t lastError;
      uint64_t lastBytes;
      uint32_t lastBusyAnswers;
      uint32_t lastProgress;
      {
        Basalt::SharedGuard reportGuard(report.lock);
        if (report.Complete) continue;
        lastError = report.Error;
        lastBytes = report.BytesComplete;
        lastBusyAnswers = report.BusyAnswers;
        lastProgress = report.LastProgressTime;
      }
      Trace(TRACE_DEBUG, L"Last error was %x", lastError);
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - LastBytesComplete = %I64d", lastBytes);
      int32_t newError = DM_ERR_OK;
      downloader_->GetPercentComplete(job, report, newError);
      uint64_t newBytes;
      bool serverAnswered;
      {
        Basalt::SharedGuard reportGuard(report.lock);
        newBytes = report.BytesComplete;
        serverAnswered = report.BusyAnswers != lastBusyAnswers;
      }
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - LatestBytesComplete = %I64d", newBytes);

      const StallCheck stall = CheckForStall(passChecked, lastError, paused_, lastBytes, newBytes, serverAnswered,
                                             newError, TickCount() - lastProgress, NetworkTimeoutMs());
      passChecked = passChecked || stall.checked;
      if (stall.renewClock) {
        Basalt::ExclusiveGuard reportGuard(report.lock);
        report.LastProgressTime = TickCount();
        if (stall.checked) Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - resetting result as bytes are updated");
      } else if (stall.timedOut) {
        Trace(TRACE_ERROR, L"DownloadManagerImpl::Run - Simulating Network Timeout");
      } else {
        Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - Simulating Network Timeout in %ldms",
              static_cast<long>(stall.remainingMs));
      }
      newError = stall.error;

      if (newError != DM_ERR_OK) {
        Trace(TRACE_DEBUG, L"New error is %x", newError);
        report.SetError(newError);
        downloader_->Pause(job);
      } else {
        report.SetError(DM_ERR_OK);
      }
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - Sending Status Report to UI");
      DownloadManagerStatusReport view(&report);
      listener->second->ReportStatus(job.c_str(), &view);

      if (newError != DM_ERR_OK) {
        {
          Basalt::ExclusiveGuard reportGuard(report.lock);
          report.LastProgressTime = TickCount();
        }
        report.SetError(DM_ERR_OK);
        downloader_->ResetError(job);
        if (Retiring(job)) {
          // Its listener gave up on it: it stays paused, its state on disk
          // for the next start.
          Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - job %s ended by its listener", job.c_str());
        } else {
          downloader_->Resume(job);
        }
      }
    }
  }
  NotifyTransferredJobs();
  RetireJobs();
  return true;
}

void DownloadManagerImpl::NotifyTransferredJobs() {
  Basalt::SharedGuard oldGuard(oldJobsLock_);
  Basalt::ExclusiveGuard transferredGuard(transferredLock_);
  for (const std::wstring& job : transferred_) {
    const auto report = oldJobs_.find(job);
    if (report == oldJobs_.end()) continue;
    Basalt::SharedGuard listenerGuard(listenerLock_);
    const auto listener = listeners_.find(job);
    if (listener == listeners_.end() || !listener->second) continue;
    DownloadManagerStatusReport view(report->second.get());
    listener->second->ReportStatus(job.c_str(), &view);
  }
  transferred_.clear();
}

bool DownloadManagerImpl::IsWatched(const std::wstring& job) const {
  Basalt::SharedGuard guard(oldJobsLock_);
  return oldJobs_.count(job) != 0;
}

bool DownloadManagerImpl::Retiring(const std::wstring& job) {
  std::lock_guard<std::mutex> guard(retireLock_);
  return jobsToRetire_.count(job) != 0;
}

void DownloadManagerImpl::RetireJobs() {
  std::set<std::wstring> retiring;
  {
    std::lock_guard<std::mutex> guard(retireLock_);
    retiring.swap(jobsToRetire_);
  }
  if (retiring.empty()) return;
  Basalt::ExclusiveGuard oldGuard(oldJobsLock_);
  Basalt::ExclusiveGuard listenerGuard(listenerLock_);
  for (const std::wstring& job : retiring) {
    oldJobs_.erase(job);
    listeners_.erase(job);
  }
}

void DownloadManagerImpl::shutdown() {
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::shutdown");
  stop();
  Basalt::Thread::shutdown();
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::shutdown - End");
}
