/*
 * Implements the Windows download manager as one process-wide object that collects named jobs and
 * their targets, hands them to a back-end downloader and lets a status thread follow them.
 * CreateJob opens an empty report in newJobs_ and pulls any state the back end already has into
 * oldJobs_. StartJob then moves the report into oldJobs_, merging it with an earlier report for
 * the same name, and starts the download. Completion, flushing, pausing and expiry act on those
 * same maps and signal the status thread through Wake(). Where several locks are held together
 * they are taken in this order: newJobsLock_, oldJobsLock_, then transferredLock_ or
 * listenerLock_.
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

namespace {

// Hours are turned into this unit before being subtracted from NowUtc(), so both must use it: 3600
// s × 10,000,000 = 36,000,000,000 per hour.
constexpr uint64_t kHour100ns = 3600ull * 10000000ull;

}  // namespace

using namespace managerwin;  // the manager's own helpers (managerwin.h)

// Function-local static initialisation runs once, so every caller gets the one instance, built
// with default options on the first call.
DownloadManagerImpl& GetDownloadManager() {
  // Never destroyed: its thread must be stopped by Shutdown, not at exit.
  static DownloadManagerImpl* manager = new DownloadManagerImpl();
  return *manager;
}

IDownloadManagerAPI* GetDownloadManagerAPI() { return &GetDownloadManager(); }

// Delegates with default options; Configure can replace them later.
DownloadManagerImpl::DownloadManagerImpl() : DownloadManagerImpl(DownloadManagerOptions()) {}

// The wake event is auto-reset and starts unsignalled, so each Wake() releases one wait.
DownloadManagerImpl::DownloadManagerImpl(const DownloadManagerOptions& options)
    : Basalt::Thread(true), options_(options), wakeEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

DownloadManagerImpl::~DownloadManagerImpl() {
  // The status thread uses this object: it ends before the members go.
  stop();
  Basalt::Thread::shutdown();
}

void DownloadManagerImpl::Configure(const DownloadManagerOptions& options) { options_ = options; }

// --- Jobs and targets --------------------------------------------------------------

int32_t DownloadManagerImpl::CreateJob(const wchar_t* jobName) {
  const std::wstring job = Text(jobName);
  if (!IsValidJobName(job)) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - unusable job name \"%s\"", job.c_str());
    return DM_API_FAILED;
  }
  // The back end is needed below to read the job's files from an earlier run.
  if (!downloader_) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - not initialised");
    return DM_API_FAILED;
  }
  try {
    // Held for the whole call, so no AddJobTarget* call can reach the job until its known files
    // are back in its report.
    Basalt::ExclusiveGuard newGuard(newJobsLock_);
    if (newJobs_.count(job)) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - job already exists");
      return DM_API_JOB_EXISTS;
    }
    // The empty report goes in first because DoAddTarget looks the job up in newJobs_.
    newJobs_[job] = std::make_unique<StatusReport>();
    // Copies taken under the file locks, so oldJobsLock_ can be released before it is taken
    // exclusively further down; holding the shared guard there as well would block.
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
        // FileOrder keeps the files in the order they were added; entries that FindFile cannot
        // resolve are skipped.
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
      // When the back end knows no files, the held report stays as it is.
      if (!current->Files.empty()) {
        Basalt::ExclusiveGuard oldGuard(oldJobsLock_);
        std::unique_ptr<StatusReport>& old = oldJobs_[job];
        if (old) {
          int32_t error;
          {
            Basalt::SharedGuard reportGuard(old->lock);
            error = old->Error;
          }
          // The held report's error carries over, so replacing the report does not clear an
          // earlier failure.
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
    // Also OK when nothing was known before: the job then exists only in newJobs_ until StartJob.
    return DM_API_OK;
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - %s", e.GetMessage().c_str());
  } catch (const std::exception& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::CreateJob - %S", e.what());
  }
  return DM_API_FAILED;
}

// Callers must hold newJobsLock_ exclusively, as CreateJob and the AddJobTarget* wrappers do. It
// returns JOB_UNKNOWN for a job not yet created, URI_EXISTS for an exact repeat of a URI (found by
// a linear scan), and FAILED for a URI or destination that is refused.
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
    // With no destination given, the path is built from the job and the URI; an empty result means
    // the URI names no file.
    target = MakeTargetPath(job, uri);
    if (target.empty()) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::DoAddTarget - the URI names no file \"%s\"", uri.c_str());
      return DM_API_FAILED;
    }
  }
  auto file = std::make_unique<FileStatus>(uri, target, L"", L"", 0, 0);
  // A size of 0 means unknown and leaves the expected size unset, so AddJobTargetWithSize(job,
  // uri, 0) behaves like AddJobTarget.
  if (size != 0) file->SetExpectedSize(size);
  report->AddFile(std::move(file));
  return DM_API_OK;
}

// A null path makes DoAddTarget derive the target from the URI.
int32_t DownloadManagerImpl::AddJobTarget(const wchar_t* job, const wchar_t* uri) {
  return AddJobTargetWithPath(job, uri, nullptr);
}

// The size is a uint32_t widened to int64_t, so sizes of 4 GiB or more cannot be given here.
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
int32_t DownloadManagerImpl::StartJob(const wchar_t* jobName, IDownloadManagerStatusUpdate* listener) {
  Trace(TRACE_DEBUG, L"-------------------------------------->DownloadManagerImpl::StartJob");
  const std::wstring job = Text(jobName);
  if (!IsValidJobName(job)) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::StartJob - unusable job name \"%s\"", job.c_str());
    // Unlike CreateJob, a bad name is reported here as an unknown job.
    return DM_API_JOB_UNKNOWN;
  }
  if (!downloader_) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::StartJob - not initialised");
    return DM_API_FAILED;
  }
  int32_t result = DM_API_FAILED;
  try {
    // Expired files are removed before any job lock is taken.
    RemoveExpiredFiles(job);
    // Held until StartWatchedJob returns, so the job cannot be redefined while it is being
    // started.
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
      // The error out-parameter is not checked; the call is made only to bring the counts up to
      // date.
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
        const auto known = oldJobs_.find(job);
        StatusReport& report = *fresh->second;
        // No earlier report exists, so the new report goes in whole.
        if (known == oldJobs_.end() || !known->second) {
          Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - new job doesnt match an old job");
          CheckFilesOnDisk(report);
          // Watched only once its report is there: a failure above leaves no
          // empty entry for the status thread to stumble on.
          oldJobs_[job] = std::move(fresh->second);
          // report still points at the same object after the move, because only the owning pointer
          // changed hands.
          downloader_->AddToJob(job, report);
        } else {
          std::unique_ptr<StatusReport>& old = known->second;
          Trace(TRACE_DEBUG, L"DownloadManagerImpl::StartJob - new job matches old job - updating state");
          // Going by the traces below, toRemove holds the files only the old report has and toAdd
          // the files only the new one has.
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
          // The new report replaces the old one; fresh->second is left empty and erased below.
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
    // The exclusive guard on oldJobsLock_ has ended by here, which StartWatchedJob's shared guard
    // needs; newJobsLock_ is still held.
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

// Needs the job in oldJobs_. It maps the back end's code: GENERAL pauses and fails, JOB_NOT_FOUND
// pauses and returns JOB_UNKNOWN, TRANSFERRED completes the job, and any other code counts as
// started.
int32_t DownloadManagerImpl::StartWatchedJob(const std::wstring& job) {
  Basalt::SharedGuard oldGuard(oldJobsLock_);
  const auto found = oldJobs_.find(job);
  if (found == oldJobs_.end()) return DM_API_JOB_UNKNOWN;
  StatusReport& report = *found->second;
  bool complete;
  {
    Basalt::ExclusiveGuard reportGuard(report.lock);
    // Progress time restarts with each start, so time spent stopped is not counted.
    report.LastProgressTime = TickCount();
    complete = report.Complete;
  }
  int32_t code;
  // A job already marked complete isn't downloaded again and takes the transferred path directly.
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
      {
        Basalt::ExclusiveGuard transferredGuard(transferredLock_);
        transferred_.insert(job);
      }
      // Lets the status thread notice the new entry in transferred_.
      Wake();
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
  // The result mixes codes: DM_ERR_* from the back end, DM_API_FAILED for a missing back end or a
  // bad name, and DM_ERR_GENERAL if an exception is thrown.
  int32_t result = DM_ERR_GENERAL;
  try {
    result = downloader_->CompleteDownload(job);
    if (result == DM_ERR_OK) {
      RefreshFileTimes(job);
      bool complete = false;
      // Files that are complete but not in place turn a successful completion into
      // DM_ERR_STORAGE_FILE.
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
  {
    // The job is queued for retirement whatever the result, including after an exception, and then
    // the status thread is woken.
    std::lock_guard<std::mutex> guard(retireLock_);
    jobsToRetire_.insert(job);
  }
  Wake();
  return result;
}

// Returns true with complete false when the job is unknown or not yet complete. Otherwise every
// file is checked and logged, and the loop does not stop at the first mismatch. Example:
// BytesTotal 5000 with 4096 bytes on disk fails; a total of 1 accepts any size; a missing file
// gives a size below 0 and fails.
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

// Returns OK for any valid name, including an unknown job or one whose cleanup threw.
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
    // The targets are collected first, because after the back end forgets the job they can no
    // longer be listed.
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
      // Every map forgets the job, in the lock order used elsewhere.
      Basalt::ExclusiveGuard newGuard(newJobsLock_);
      newJobs_.erase(job);
      Basalt::ExclusiveGuard oldGuard(oldJobsLock_);
      oldJobs_.erase(job);
      Basalt::ExclusiveGuard transferredGuard(transferredLock_);
      transferred_.erase(job);
      Basalt::ExclusiveGuard listenerGuard(listenerLock_);
      listeners_.erase(job);
    }
    // Zero hours sets the job's cutoff to the present time before the removal that follows.
    SetFileExpiry(job.c_str(), 0);
    RemoveExpiredFiles(job);
    // And the targets elsewhere that the back end no longer knew.
    const PathGuard paths(AllowedRoots());
    // Deletions go through a PathGuard built over the allowed download roots.
    for (const std::wstring& path : targets) paths.Delete(path);
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::FlushJob - %s", e.GetMessage().c_str());
  }
  return DM_API_OK;
}

// paused_ is a single flag for the whole manager, not one per job: while it is set, a further
// PauseJob does not reach the downloader, whatever job it names.
int32_t DownloadManagerImpl::PauseJob(const wchar_t* job) {
  Basalt::ExclusiveGuard guard(pauseLock_);
  if (!paused_) {
    paused_ = true;
    if (downloader_) downloader_->Pause(Text(job));
  }
  Wake();
  return DM_API_OK;
}

// Resume mirrors Pause: only the call that clears paused_ reaches the downloader.
int32_t DownloadManagerImpl::ResumeJob(const wchar_t* job) {
  Basalt::ExclusiveGuard guard(pauseLock_);
  if (paused_) {
    paused_ = false;
    if (downloader_) downloader_->Resume(Text(job));
  }
  Wake();
  return DM_API_OK;
}

int32_t DownloadManagerImpl::SetProxyData(bool useProxy, const wchar_t* address, const wchar_t* port,
                                          const wchar_t* user, const wchar_t* password) {
  // Forwarded to the factory, which takes useProxy as its last argument.
  DownloaderFactory::SetProxyData(Text(address), Text(port), Text(user), Text(password), useProxy);
  return DM_API_OK;
}

// Stores a cutoff per job: files older than now minus the given hours. For example, 24 hours
// subtracts 864,000,000,000; if now is smaller than that, the cutoff clamps to 0 instead of
// wrapping. A later call for the same job replaces the earlier cutoff.
void DownloadManagerImpl::SetFileExpiry(const wchar_t* job, uint32_t hours) {
  const uint64_t now = NowUtc();
  const uint64_t age = static_cast<uint64_t>(hours) * kHour100ns;
  Basalt::ExclusiveGuard guard(expiryLock_);
  expiry_[Text(job)] = now > age ? now - age : 0;
}

void DownloadManagerImpl::SetCOMInitFlags(uint32_t flags) { comFlags_ = flags; }

// The timeout is stored already scaled by multiplier_, not as it was passed in.
void DownloadManagerImpl::SetTimeout(uint32_t seconds) { timeoutSeconds_ = ScaledTimeoutSeconds(seconds, multiplier_); }
