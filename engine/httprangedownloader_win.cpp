#include "engine/httprangedownloader.h"

#include <utility>

#include "engine/downloadhandler.h"
#include "engine/enginefiles_win.h"
#include "foundation/file_win.h"
#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/productpaths.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "httpclient/httprules.h"
#include "httpclient/proxysettings.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/pathguard.h"
#include "records/statusreport.h"

#include <objbase.h>

namespace {

// How long CompleteDownload waits, in 10 ms steps, for jobs finishing a file.
constexpr int kFinishingJobWaits = 1000;

bool IsDone(uint32_t state) { return state == FileStatus::Done || state == FileStatus::PausedDone; }

// Creates one folder level; an existing folder counts as made.
bool MakeFolder(const std::wstring& path) {
  return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring TemporaryFolder() { return Basalt::WithBackslash(Basalt::SystemInfo().TempFolder()); }

// The names of the files in `folder` that match `pattern`.
std::vector<std::wstring> ListFiles(const std::wstring& folder, const wchar_t* pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data{};
  Basalt::ScopedFindHandle find(::FindFirstFileW((folder + pattern).c_str(), &data));
  if (!find) return names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
  } while (::FindNextFileW(find.get(), &data));
  return names;
}

const wchar_t* ThreadModelName(uint32_t model) {
  switch (model) {
    case 0:
      return L"COINIT_MULTITHREADED";
    case 2:
      return L"COINIT_APARTMENTTHREADED";
    case 4:
      return L"COINIT_DISABLE_OLE1DDE";
    case 8:
      return L"COINIT_SPEED_OVER_MEMORY";
    default:
      return L"ERROR - UNKNOWN MODEL";
  }
}

// What the engine reads of a file record the manager hands in.
struct GivenFile {
  std::wstring uri;
  std::wstring targetPath;
  uint64_t bytesTotal;
  uint64_t bytesComplete;
  int32_t percent;
  int64_t expectedSize;
};

GivenFile ReadGiven(const FileStatus& file) {
  Basalt::SharedGuard guard(file.lock);
  return {file.Uri, file.TargetPath, file.BytesTotal, file.BytesComplete, file.PercentComplete, file.ExpectedSize};
}

}  // namespace

HTTPRangeDownloader::HTTPRangeDownloader() : HTTPRangeDownloader(Options()) {}

HTTPRangeDownloader::HTTPRangeDownloader(const Options& options) : Basalt::Thread(true), timing_(options.timing) {
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::HTTPRangeDownloader()");
  std::wstring failed;
  if (options.folder.empty()) {
    const std::wstring commonAppData = Basalt::SystemInfo().CommonAppDataFolder();
    const std::wstring base = Basalt::CompanyFolderIn(commonAppData);
    intendedFolder_ = Basalt::DownloadManagerFolderIn(commonAppData);
    if (!MakeFolder(base)) {
      failed = base;
    } else if (!MakeFolder(intendedFolder_)) {
      failed = intendedFolder_;
    }
  } else {
    intendedFolder_ = Basalt::WithBackslash(options.folder);
    if (!MakeFolder(intendedFolder_)) failed = intendedFolder_;
  }
  folder_ = intendedFolder_;
  if (!failed.empty()) {
    Trace(TRACE_ERROR, L"Failed to create temporary folder %s", failed.c_str());
    folder_ = TemporaryFolder();
    usesTemporaryFolder_ = true;
  }
  handler_ = std::make_unique<DownloadHandler>(timing_);
}

HTTPRangeDownloader::~HTTPRangeDownloader() {
  // The thread uses this object's members: it must end before they go.
  if (handler_) Uninitialize();
}

bool HTTPRangeDownloader::Initialize(uint32_t threadModel) {
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::Initialize() - Thread Model: %s", ThreadModelName(threadModel));
  const HRESULT result = ::CoInitializeEx(nullptr, threadModel);
  // Only a successful call (S_OK or S_FALSE) may be balanced later.
  comNeedsUninitialize_ = SUCCEEDED(result);
  threadModel_ = threadModel;
  comInitialised_ = true;
  return comInitialised_;
}

bool HTTPRangeDownloader::StartOperation() {
  Deserialize();
  return start();
}

bool HTTPRangeDownloader::Uninitialize() {
  if (handler_) handler_->Exit();
  stop();
  shutdown();
  handler_.reset();
  {
    Basalt::ExclusiveGuard guard(jobsLock_);
    jobs_.clear();
    retiredReports_.clear();
    retiredFiles_.clear();
  }
  if (comInitialised_ && comNeedsUninitialize_) ::CoUninitialize();
  comInitialised_ = false;
  comNeedsUninitialize_ = false;
  RemoveRunMarkers();
  return true;
}

uint32_t HTTPRangeDownloader::run() {
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::Run - Start Thread");
  const HRESULT com = ::CoInitializeEx(nullptr, threadModel_);
  handler_->Initialize();
  // Scheduling follows events, not a clock: a job that ends, a file that is
  // added or resumed, or a state file that is due sets the wake event, and
  // every idle worker gets its next job at once.
  // While jobs run, it also looks every heldBytesMs for bytes held by a job
  // whose line stalled.
  const HANDLE events[] = {stopEvent_.get(), handler_->WakeEvent()};
  DWORD lastLook = ::GetTickCount();
  for (;;) {
    const bool jobsRun = handler_->JobsInFlight() != 0;
    const DWORD timeout = jobsRun && timing_.heldBytesMs < timing_.idleLookMs ? timing_.heldBytesMs : timing_.idleLookMs;
    const DWORD wait = ::WaitForMultipleObjects(2, events, FALSE, timeout);
    if (wait != WAIT_OBJECT_0 + 1 && wait != WAIT_TIMEOUT) break;  // stopped (or the wait failed)
    if (waitForStop(0)) break;
    if (jobsRun) handler_->HandOnHeld();
    if (wait == WAIT_OBJECT_0 + 1) {
      // A request ended: whoever watches the jobs looks now, not at its next pass.
      std::lock_guard<std::mutex> listener(listenerLock_);
      if (changeListener_) changeListener_();
    }
    if (wait == WAIT_TIMEOUT && ::GetTickCount() - lastLook < timing_.idleLookMs) continue;
    lastLook = ::GetTickCount();
    bool everyJobPaused;
    {
      Basalt::SharedGuard guard(jobsLock_);
      everyJobPaused = static_cast<int64_t>(jobs_.size()) == pausedJobs_;
    }
    if (everyJobPaused) {
      handler_->SaveDueFiles();
    } else {
      handler_->DoTasks();
    }
  }
  handler_->Shutdown();
  ::SetEvent(finishedEvent_.get());
  if (SUCCEEDED(com)) ::CoUninitialize();
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::Run - End Thread");
  return 0;
}

// --- Jobs ---------------------------------------------------------------------

int32_t HTTPRangeDownloader::StartDownload(const std::wstring& job) {
  Basalt::SharedGuard guard(jobsLock_);
  {
    std::lock_guard<std::mutex> markers(markersLock_);
    OpenRunMarker(job);
    runningJobs_.insert(job);
  }
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) return DM_ERR_JOB_NOT_FOUND;
  StatusReport* report = found->second.get();
  for (auto& entry : report->Files) {
    FileStatus* file = entry.second.get();
    {
      Basalt::ExclusiveGuard fileGuard(file->lock);
      file->Report = report;
    }
    if (handler_) handler_->AddFileToDownload(file);
  }
  return DM_ERR_OK;
}

int32_t HTTPRangeDownloader::EndDownload(const std::wstring& job) {
  Basalt::ExclusiveGuard guard(jobsLock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) return DM_ERR_OK;
  for (auto& entry : found->second->Files) {
    FileStatus* file = entry.second.get();
    if (handler_) handler_->RemoveFileFromDownload(file);
    Basalt::ExclusiveGuard fileGuard(file->lock);
    file->ChangeState(FileStatus::Done);
  }
  // Jobs still running on its files point at the report: keep it until the
  // pool has stopped.
  retiredReports_.push_back(std::move(found->second));
  jobs_.erase(found);
  return DM_ERR_OK;
}

int32_t HTTPRangeDownloader::CompleteDownload(const std::wstring& job) {
  Basalt::SharedGuard guard(jobsLock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) return DM_ERR_OK;
  int32_t result = DM_ERR_OK;
  for (auto& entry : found->second->Files) {
    FileStatus* file = entry.second.get();
    // Moved into place earlier in this run.
    if (file->stateFileDeleted) continue;
    std::wstring storage;
    std::wstring target;
    {
      Basalt::SharedGuard fileGuard(file->lock);
      if (!IsDone(file->State)) continue;
      storage = file->GetStorageFilePath();
      target = file->TargetPath;
    }
    // A job that has just finished the file may still hold the storage file
    // open (the move would fail) and be about to write the state file (it
    // would outlive its deletion).
    for (int wait = 0; wait < kFinishingJobWaits && file->ActiveJobs.load() != 0; ++wait) ::Sleep(10);
    // Roots are set when the record is made and never change.
    if (!PathGuard(file->Roots.empty() ? AllowedRoots() : file->Roots).Move(storage, target)) {
      // The data and its state file stay for the next run; this one fails.
      Trace(TRACE_ERROR, L"HTTPRangeDownloader::CompleteDownload - cannot move %s into place", target.c_str());
      result = DM_ERR_STORAGE_FILE;
      continue;
    }
    file->DeleteStateFile();
  }
  return result;
}

void HTTPRangeDownloader::ResetError(const std::wstring& job) {
  Basalt::SharedGuard guard(jobsLock_);
  const auto found = jobs_.find(job);
  if (found != jobs_.end()) found->second->SetError(DM_ERR_OK);
  if (handler_) handler_->Wake();
}

int32_t HTTPRangeDownloader::GetPercentComplete(const std::wstring& job, StatusReport& report, int32_t& error) {
  int32_t percent = 0;
  {
    Basalt::SharedGuard guard(jobsLock_);
    const auto found = jobs_.find(job);
    if (found != jobs_.end()) {
      StatusReport* mine = found->second.get();
      uint64_t total;
      uint64_t complete;
      uint32_t busyAnswers;
      int32_t jobError;
      {
        Basalt::SharedGuard reportGuard(mine->lock);
        total = mine->BytesTotal;
        complete = mine->BytesComplete;
        busyAnswers = mine->BusyAnswers;
        jobError = mine->Error;
      }
      {
        Basalt::ExclusiveGuard reportGuard(report.lock);
        report.BytesComplete = complete;
        report.BytesTotal = total;
        report.BusyAnswers = busyAnswers;
      }
      report.SetError(jobError);

      bool unfinished = false;
      bool matched = false;
      for (auto& entry : report.Files) {
        FileStatus* record = mine->FindFile(entry.first);
        if (!record) continue;
        matched = true;
        uint64_t fileTotal;
        uint64_t fileComplete;
        int32_t filePercent;
        {
          Basalt::SharedGuard fileGuard(record->lock);
          fileTotal = record->BytesTotal;
          fileComplete = record->BytesComplete;
          filePercent = record->PercentComplete;
          // The job that finished the file still writes its state file and
          // closes the storage file: not complete until it is out.
          if (!IsDone(record->State) || record->ActiveJobs.load() != 0) unfinished = true;
        }
        FileStatus* given = entry.second.get();
        Basalt::ExclusiveGuard givenGuard(given->lock);
        given->BytesTotal = fileTotal;
        given->BytesComplete = fileComplete;
        given->PercentComplete = filePercent;
      }
      {
        Basalt::ExclusiveGuard reportGuard(report.lock);
        percent = ComputePercent(report.BytesComplete, report.BytesTotal);
        // Files that are all there and hold no bytes at all (empty files)
        // are complete too, though 0 of 0 is no percentage.
        if (report.BytesTotal == 0 && matched && !unfinished) percent = 100;
        if (percent == 100 && !unfinished) report.Complete = true;
      }
      if (percent == 100 && !unfinished) {
        Trace(TRACE_DEBUG, L"HTTPRangeDownloader::GetPercentComplete() - Job %s Complete", job.c_str());
      }
    }
  }
  {
    Basalt::SharedGuard reportGuard(report.lock);
    error = report.Error;
  }
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::GetPercentComplete(): %d%% - End", percent);
  return percent;
}

void HTTPRangeDownloader::SetProxyData(const std::wstring& address, const std::wstring& port,
                                       const std::wstring& user, const std::wstring& password, bool useProxy) {
  // Neither the user name nor the password goes into the log.
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::SetProxyData Address: \"%s\", Port: \"%s\", User: \"%s\", Pwd: \"%s\"",
        address.c_str(), port.c_str(), HttpRules::MaskCredential(user).c_str(),
        HttpRules::MaskCredential(password).c_str());
  ProxySettings::Data data;
  data.useProxy = useProxy;
  data.address = address;
  data.port = port;
  data.user = user;
  data.password = password;
  ProxySettings::Global().Set(data);
}

void HTTPRangeDownloader::GetFilesForJob(const std::wstring& job, StatusReport& report) {
  Basalt::SharedGuard guard(jobsLock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) {
    Trace(TRACE_ERROR, L"Unable to find the files for Job %s", job.c_str());
    return;
  }
  report.SetError(DM_ERR_OK);
  StatusReport* mine = found->second.get();
  uint64_t total;
  uint64_t complete;
  {
    Basalt::SharedGuard reportGuard(mine->lock);
    total = mine->BytesTotal;
    complete = mine->BytesComplete;
  }
  // Copies first, so no record lock is held under the report's lock.
  std::vector<std::unique_ptr<FileStatus>> copies;
  for (const std::wstring& uri : mine->FileOrder) {
    FileStatus* record = mine->FindFile(uri);
    if (!record) continue;
    Basalt::SharedGuard fileGuard(record->lock);
    Trace(TRACE_DEBUG, L"HTTPRangeDownloader::GetFilesForJob - found file %s", record->Uri.c_str());
    copies.push_back(std::make_unique<FileStatus>(*record));
  }
  Basalt::ExclusiveGuard reportGuard(report.lock);
  report.BytesTotal = total;
  report.BytesComplete = complete;
  for (auto& copy : copies) report.AddFile(std::move(copy));
}

void HTTPRangeDownloader::AddToJob(const std::wstring& job, const StatusReport& files) {
  Pause(job);
  std::vector<GivenFile> given;
  for (const auto& entry : files.Files) given.push_back(ReadGiven(*entry.second));
  {
    Basalt::ExclusiveGuard guard(jobsLock_);
    std::unique_ptr<StatusReport>& report = jobs_[job];
    if (!report) report = std::make_unique<StatusReport>();
    Basalt::ExclusiveGuard reportGuard(report->lock);
    for (const GivenFile& file : given) {
      if (report->FindFile(file.uri)) continue;
      if (file.percent == 100 && report->TotalsCounted) continue;
      report->BytesTotal += file.bytesTotal;
      report->BytesComplete += file.bytesComplete;
    }
    report->TotalsCounted = true;
  }
  for (const auto& entry : files.Files) {
    const GivenFile file = ReadGiven(*entry.second);
    if (file.percent == 100) {
      Trace(TRACE_DEBUG, L"HTTPRangeDownloader::AddToJob - file %s already complete", file.uri.c_str());
    } else {
      AddFileToDownload(job, *entry.second);
      Trace(TRACE_DEBUG, L"HTTPRangeDownloader::AddToJob - file %s", file.uri.c_str());
    }
  }
  Resume(job);
}

int32_t HTTPRangeDownloader::AddFileToDownload(const std::wstring& job, const FileStatus& file) {
  const GivenFile given = ReadGiven(file);
  Basalt::ExclusiveGuard guard(jobsLock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) return DM_ERR_OK;
  StatusReport* report = found->second.get();
  FileStatus* existing = report->FindFile(given.uri);
  if (!existing) {
    const std::wstring stateFile = Basalt::FormatW(L"%s%s.dat", folder_.c_str(), EngineFiles::NewGuidText().c_str());
    auto record = std::make_unique<FileStatus>(given.uri, given.targetPath, job, stateFile, given.bytesTotal,
                                               given.bytesComplete);
    // The manager checked the target against its own folders, which take in
    // the user's temporary folder; a state file read later is held to the
    // engine's folders alone.
    record->Roots = WithTemporaryRootFor(given.targetPath, AllowedRoots(), TemporaryFolder());
    if (given.expectedSize != 0) record->SetExpectedSize(given.expectedSize);
    report->AddFile(std::move(record));
  } else {
    uint64_t existingTotal;
    uint64_t existingComplete;
    {
      Basalt::SharedGuard fileGuard(existing->lock);
      existingTotal = existing->BytesTotal;
      existingComplete = existing->BytesComplete;
    }
    Basalt::ExclusiveGuard reportGuard(report->lock);
    report->BytesTotal += existingTotal - given.bytesTotal;
    report->BytesComplete += existingComplete - given.bytesComplete;
  }
  return DM_ERR_OK;
}

void HTTPRangeDownloader::RemoveFromJob(const std::wstring& job, const StatusReport& files) {
  for (const auto& entry : files.Files) {
    RemoveFileFromJob(job, entry.first);
    Trace(TRACE_DEBUG, L"HTTPRangeDownloader::RemoveFromJob - %s", entry.first.c_str());
  }
}

void HTTPRangeDownloader::RemoveFileFromJob(const std::wstring& job, const std::wstring& uri) {
  Basalt::ExclusiveGuard guard(jobsLock_);
  const auto found = jobs_.find(job);
  StatusReport* report = found == jobs_.end() ? nullptr : found->second.get();
  FileStatus* record = report ? report->FindFile(uri) : nullptr;
  if (!record) {
    Trace(TRACE_ERROR, L"Unable to find the stored URI %s", uri.c_str());
    return;
  }
  // Out of the scheduler, and stopped: jobs still running on it must neither
  // schedule more work nor report into the job.
  if (handler_) handler_->RemoveFileFromDownload(record);
  uint64_t total;
  uint64_t complete;
  std::wstring target;
  std::wstring storage;
  {
    Basalt::ExclusiveGuard fileGuard(record->lock);
    record->ChangeState(FileStatus::Done);
    record->Report = nullptr;
    total = record->BytesTotal;
    complete = record->BytesComplete;
    target = record->TargetPath;
    storage = record->GetStorageFilePath();
  }
  Trace(TRACE_ERROR, L"HTTPRangeDownloader::RemoveFileFromJob - Deleting destination file %s for %s", target.c_str(),
        uri.c_str());
  record->DeleteOwnFile(target);
  record->DeleteOwnFile(storage);
  {
    Basalt::ExclusiveGuard reportGuard(report->lock);
    report->BytesTotal -= total;
    report->BytesComplete -= complete;
  }
  record->DeleteStateFile();
  auto entry = report->Files.find(uri);
  Retire(std::move(entry->second));
  report->Files.erase(entry);
  for (auto it = report->FileOrder.begin(); it != report->FileOrder.end(); ++it) {
    if (*it == uri) {
      report->FileOrder.erase(it);
      break;
    }
  }
}

void HTTPRangeDownloader::UpdateExpectedSizes(const std::wstring& job, const StatusReport& files) {
  Basalt::SharedGuard guard(jobsLock_);
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) return;
  for (const auto& entry : files.Files) {
    FileStatus* record = found->second->FindFile(entry.first);
    if (!record) continue;
    const int64_t expected = ReadGiven(*entry.second).expectedSize;
    Basalt::ExclusiveGuard fileGuard(record->lock);
    record->ExpectedSize = expected;
  }
}

void HTTPRangeDownloader::Retire(std::unique_ptr<FileStatus> file) { retiredFiles_.push_back(std::move(file)); }

// --- Pause and resume -----------------------------------------------------------

void HTTPRangeDownloader::Pause(const std::wstring& job) {
  Basalt::ExclusiveGuard guard(jobsLock_);
  ++pausedJobs_;
  const auto found = jobs_.find(job);
  if (found != jobs_.end()) {
    for (auto& entry : found->second->Files) {
      FileStatus* file = entry.second.get();
      Basalt::ExclusiveGuard fileGuard(file->lock);
      file->State = PausedState(file->State);
    }
  }
  // Running jobs see the paused state and stop; one waiting on a server that
  // stopped sending is given up instead. None changes job data after this.
  if (handler_) handler_->waitForIdle();
  RemoveRunMarkers();
}

void HTTPRangeDownloader::SetChangeListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> guard(listenerLock_);
  changeListener_ = std::move(listener);
}

void HTTPRangeDownloader::Resume(const std::wstring& job) {
  CreateRunMarkers();
  Basalt::ExclusiveGuard guard(jobsLock_);
  --pausedJobs_;
  const auto found = jobs_.find(job);
  if (found == jobs_.end()) return;
  for (auto& entry : found->second->Files) {
    FileStatus* file = entry.second.get();
    Basalt::ExclusiveGuard fileGuard(file->lock);
    file->State = ResumedState(file->State);
  }
  if (handler_) handler_->Wake();
}

// --- Run markers ------------------------------------------------------------------

void HTTPRangeDownloader::OpenRunMarker(const std::wstring& job) {
  const std::wstring path = RunMarkerPath(job);
  auto marker = std::make_unique<Basalt::CFile>();
  if (RetryFile(path).Open(*marker, kRunMarkerCreateFlags)) {
    runMarkers_.push_back(std::move(marker));
    EngineFiles::GrantAccess(path);
  }
}

void HTTPRangeDownloader::CreateRunMarkers() {
  std::lock_guard<std::mutex> guard(markersLock_);
  for (const std::wstring& job : runningJobs_) OpenRunMarker(job);
}

void HTTPRangeDownloader::RemoveRunMarkers() {
  std::lock_guard<std::mutex> guard(markersLock_);
  for (auto& marker : runMarkers_) marker->Close();
  runMarkers_.clear();
  for (const std::wstring& job : runningJobs_) RetryFile(RunMarkerPath(job)).Delete();
}

std::set<std::wstring> HTTPRangeDownloader::ScanRunMarkers() {
  std::set<std::wstring> unfinished;
  for (const std::wstring& name : ListFiles(folder_, L"*.run")) {
    const std::wstring path = folder_ + name;
    Basalt::CFile marker;
    if (!RetryFile(path).Open(marker, kRunMarkerOpenFlags)) continue;
    if (name.size() >= 4) unfinished.insert(name.substr(0, name.size() - 4));
    EngineFiles::GrantAccess(path);
    marker.Close();
  }
  return unfinished;
}

// --- Loading the state files --------------------------------------------------------

std::vector<std::wstring> HTTPRangeDownloader::AllowedRoots() const {
  // The product folder lies inside the engine folder; the temporary folder
  // is trusted only when the engine itself had to fall back to it.
  std::vector<std::wstring> roots{intendedFolder_};
  if (usesTemporaryFolder_) roots.push_back(folder_);
  return roots;
}

void HTTPRangeDownloader::Deserialize() {
  Basalt::ExclusiveGuard guard(jobsLock_);
  StateFileReadOptions options;
  // A leftover run marker means the last run was killed. Its state files are
  // still sound (a range is recorded only once its bytes are in the storage
  // file, and state files are replaced whole), so the job resumes from them
  // instead of starting again from nothing.
  for (const std::wstring& job : ScanRunMarkers()) {
    Trace(TRACE_WARN, L"HTTPRangeDownloader::Deserialize() - Last run of job %s did not finish; resuming", job.c_str());
  }
  options.AllowedRoots = AllowedRoots();
  // A state file being replaced when the process died: the one it was to
  // replace is still there and still good.
  for (const std::wstring& name : ListFiles(folder_, L"*.dat.new")) {
    Trace(TRACE_WARN, L"HTTPRangeDownloader::Deserialize() - Removing the unfinished state file %s", name.c_str());
    RetryFile(folder_ + name).Delete();
  }

  const std::vector<std::wstring> names = ListFiles(folder_, L"*.dat");
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::Deserialize() - Deserializing %d files", static_cast<int>(names.size()));
  for (const std::wstring& name : names) {
    if (name.empty()) continue;
    const std::wstring path = folder_ + name;
    try {
      std::unique_ptr<FileStatus> record = LoadStateFile(path, options);
      if (!record) continue;
      // Its names must not lead out of the folders through a junction or a
      // link: such a record would have the engine write, move or delete
      // another user's files.
      const PathGuard paths(options.AllowedRoots);
      if (!paths.MayHold(record->TargetPath) || !paths.MayHold(record->GetStorageFilePath())) {
        Trace(TRACE_ERROR, L"Error Deserializing storage file for %s - its target leads out of the folder",
              record->Uri.c_str());
        RetryFile(path).Delete();
        continue;
      }
      std::unique_ptr<StatusReport>& report = jobs_[record->JobName];
      if (!report) report = std::make_unique<StatusReport>();
      if (report->FindFile(record->Uri)) {
        // Counted only once: a dropped duplicate must not swell the job's total.
        Trace(TRACE_ERROR, L"Status Report already contains this File:  %s", record->Uri.c_str());
        continue;
      }
      record->Report = report.get();
      {
        Basalt::ExclusiveGuard reportGuard(report->lock);
        report->BytesComplete += record->BytesComplete;
        report->BytesTotal += record->BytesTotal;
      }
      report->AddFile(std::move(record));
    } catch (const StateFileError& e) {
      const auto found = jobs_.find(e.JobName());
      FileStatus* existing = found == jobs_.end() ? nullptr : found->second->FindFile(e.Uri());
      if (existing) {
        Trace(TRACE_ERROR, L"Error Deserializing storage file for %s - Serialize from internal state", e.Uri().c_str());
        existing->Serialize();
      } else {
        Trace(TRACE_ERROR, L"Error Deserializing storage file for %s - delete stored file", e.Uri().c_str());
        RetryFile(path).Delete();
      }
    } catch (const Basalt::BaseException& e) {
      Trace(TRACE_ERROR, L"Error Deserializing storage file for %s - delete stored file", path.c_str());
      RetryFile(path).Delete();
    }
  }
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::Deserialize() - End ");
}
