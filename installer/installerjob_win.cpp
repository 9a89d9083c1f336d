/*
 * Runs one product install on its own thread. It downloads an optional install-handler library
 * named by the manifest, loads it through a trust check and lets it check the machine, downloads
 * the installer, lets the handler check again, then starts the installer. Each download builds a
 * DownloaderJob from the manifest's file list, polls it into the window's progress bar and text,
 * and keeps its figures for the pings that mark the job's milestones. The window thread's cancel,
 * pause and resume share the downloader-job list with the job's thread under jobsLock_, and wake
 * its waits through paused_ and a resume event. Finalize comes after the thread ends and tears
 * down pings, manager, jobs and handler in that order, while InstallerJobList starts, pauses,
 * resumes and finalizes its jobs together.
 */
#include "installer/installerjob.h"

#include "engine/enginestats.h"

#include <objbase.h>

#include "config/data.h"
#include "config/file_name.h"
#include "config/manifest_values.h"
#include "config/product_manifest.h"
#include "downloadmanager/downloaderjob.h"
#include "downloadmanager/downloadmanagerapi.h"
#include "downloadmanager/statusupdate.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/trace.h"
#include "installer/display.h"
#include "installer/installerjobrules.h"
#include "installer/progresscontrols.h"
#include "installer/trustcheck_win.h"
#include "installer/trustedcopy_win.h"
#include "records/dmerror.h"

namespace {

// The polls of a running and of a paused download.
constexpr uint32_t kPollMs = 200;
constexpr uint32_t kPausedPollMs = 500;
// How long the end of a job waits for its queued pings to be taken.
constexpr uint32_t kPingDrainMs = 5000;

// The manifest's test switch: points where a run is made to fail.
constexpr int32_t kFailNoFiles = 5;
// PreInstallerDownload fails on this switch, while PostInstallerDownload then skips the handler
// and goes on.
constexpr int32_t kFailInstallHandler = 6;

// Language strings of the status line.
constexpr int32_t kTextDownloadingComponents = 137;
constexpr int32_t kTextCheckingCompatibility = 138;
constexpr int32_t kTextDownloadingInstaller = 139;

// The counter for every job whose environment brings none, so the first-pause ping goes out once
// for all of those jobs together.
std::atomic<uint32_t> g_pauseCount{0};

// The job's thread lives in a single-threaded apartment: starting a program
// through the shell may use shell extensions that need one.
class ApartmentScope {
 public:
  // A successful call, including S_FALSE when the thread already had this apartment, is balanced
  // by CoUninitialize; a failed one, such as a clash with another apartment mode, is not.
  ApartmentScope() : initialised_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ApartmentScope() {
    if (initialised_) ::CoUninitialize();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  bool initialised_;
};

}  // namespace

// --- The job -------------------------------------------------------------------------

InstallerJob::InstallerJob(ProductManifest* manifest, IStatusUpdate* status, ProgressControls* controls,
                           IDisplay* display, InstallerJobEnvironment environment)
    : Basalt::Thread(true),
      manifest_(manifest),
      status_(status),
      controls_(controls),
      display_(display),
      manager_(environment.manager ? environment.manager : GetDownloadManagerAPI()),
      environment_(std::move(environment)),
      launch_(environment_.launchFolder),
      handlerData_(std::make_unique<DataImpl>()),
      resumedEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // resumedEvent_ is manual-reset and starts unsignalled: pause resets it and resume sets it, so
  // once set it wakes every wait until the next pause.
  Trace(TRACE_DEBUG, L"InstallerJob::InstallerJob()");
  // Defaults are filled in here so that later code uses pauseCount and pausedPollMs without
  // checks.
  if (!environment_.pauseCount) environment_.pauseCount = &g_pauseCount;
  if (environment_.pausedPollMs == 0) environment_.pausedPollMs = kPausedPollMs;
  // The ping sender records queued pings in pendingPings_, which Finalize waits on.
  environment_.pings.pending = &pendingPings_;
  if (manager_) manager_->Initialize();
  // The handler receives these settings later through InitHandler.
  if (manifest_) manifest_->CopySettingsTo(*handlerData_);
  Trace(TRACE_DEBUG, L"InstallerJob::InstallerJob() - End");
}

InstallerJob::~InstallerJob() {
  Trace(TRACE_DEBUG, L"InstallerJob::~InstallerJob()");
  // The thread uses the members: it ends before they go.
  stop();
  // shutdown waits for the thread while still handling messages sent to the calling thread.
  shutdown();
  Trace(TRACE_DEBUG, L"InstallerJob::~InstallerJob() - End");
}

// FinishInstall is called once on every path, with 1 after a cancel; the return is 1 only when the
// installer was started, else 0.
uint32_t InstallerJob::run() {
  Trace(TRACE_DEBUG, L"InstallerJob::run()");
  const ApartmentScope apartment;
  SendPing(kPingInstallerJobStarted);
  // Each phase resets the bar and then steps it in percent against this range of 100.
  status_->SetProgressRange(controls_->progressBarId, 100);
  int32_t result = DM_ERR_GENERAL;
  bool failed = false;  // an exception ended a phase
  try {
    // The phases run in order and the first failure ends the chain: int phases fail on nonzero,
    // where 1 means stopped or cancelled, bool phases on false.
    if ((result = DownloadInstallHandler()) != 0) {
      Trace(TRACE_DEBUG, L"InstallerJob::DownloadInstallHandler() Failed - Install Ends Here");
    } else if (!PreInstallerDownload()) {
      Trace(TRACE_DEBUG, L"InstallerJob::PreInstallerDownload() Failed - Install Ends Here");
    } else if ((result = DownloadInstaller()) != 0) {
      Trace(TRACE_DEBUG, L"InstallerJob::DownloadInstaller() Failed - Install Ends Here");
    } else if (!PostInstallerDownload()) {
      Trace(TRACE_DEBUG, L"InstallerJob::PostInstallerDownload() Failed - Install Ends Here");
    } else if (IsCancelled()) {
      // The user said no: nothing is started after that.
      Trace(TRACE_DEBUG, L"InstallerJob::run() - Cancelled - Install Ends Here");
    } else if (Install()) {
      SendPing(kPingInstallerLaunched, &lastDownload_);
      status_->FinishInstall(IsCancelled() ? 1 : 0);
      Trace(TRACE_DEBUG, L"InstallerJob::run() - Finished Install - End");
      return 1;
    } else {
      lastDownload_.error = DM_ERR_GENERAL;
      SendPing(kPingInstallFailed, &lastDownload_);
      Trace(TRACE_DEBUG, L"InstallerJob::Install() Failed - Install Ends Here");
      // Without a word the window would just close on a refused or
      // unstartable installer, as if all had gone well.
      status_->ShowError(ErrorStringFor(DM_ERR_GENERAL));
    }
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"InstallerJob::run() - Unhandled Exception");
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
    failed = true;
  } catch (...) {
    Trace(TRACE_ERROR, L"InstallerJob::run() - Unhandled Exception");
    failed = true;
  }
  if (failed) {
    // Told, or the window would close as if the install had gone well.
    result = DM_ERR_GENERAL;
    if (!IsCancelled()) ReportError(result);
  }
  status_->FinishInstall(IsCancelled() ? 1 : result);
  Trace(TRACE_DEBUG, L"InstallerJob::run() - End");
  return 0;
}

// --- The phases ----------------------------------------------------------------------

int32_t InstallerJob::DownloadInstallHandler() {
  Trace(TRACE_DEBUG, L"InstallerJob::DownloadInstallHandler()");
  // With no handler named there is nothing to fetch, and run goes on as after a success.
  if (manifest_->GetSetting(L"InstallHandlerDLL").empty()) return 0;
  status_->ResetProgress(controls_->progressBarId);
  ShowStatus(kTextDownloadingComponents);
  const int32_t result = Download(L"installhandler");
  Trace(TRACE_DEBUG, L"InstallerJob::DownloadInstallHandler() - End");
  return result;
}

bool InstallerJob::PreInstallerDownload() {
  Trace(TRACE_DEBUG, L"InstallerJob::PreInstallerDownload()");
  const std::wstring library = manifest_->GetSetting(L"InstallHandlerDLL");
  if (library.empty()) return true;
  // Checked before loading, so a cancelled run loads no handler code.
  if (IsCancelled()) return false;
  // The library is loaded from where its download put it, DestPath plus its name, under the trust
  // rules of the install-handler role.
  const bool loaded = handlerLibrary_.Load(manifest_->GetSetting(L"DestPath") + library, MakeTrustContext(*manifest_),
                                           RoleOf(L"installhandler"), launch_);
  if (!loaded || IsFailCondition(kFailInstallHandler)) {
    ReportError(DM_ERR_GENERAL);
    return false;
  }
  status_->ResetProgress(controls_->progressBarId);
  ShowStatus(kTextCheckingCompatibility);
  IInstallHandler* handler = handlerLibrary_.Handler();
  // The handler gets the settings copied in the constructor, the display and the window.
  handler->InitHandler(handlerData_.get(), display_, status_->GetWindow());
  // PreInstall must return 0 to pass; any other value ends the run with no error shown from here.
  const bool passed = handler->PreInstall() == 0;
  // The bar is filled whether or not the check passed.
  status_->StepProgress(controls_->progressBarId, 100);
  Trace(TRACE_DEBUG, L"InstallerJob::PreInstallerDownload() - End");
  return passed;
}

int32_t InstallerJob::DownloadInstaller() {
  Trace(TRACE_DEBUG, L"InstallerJob::DownloadInstaller()");
  status_->ResetProgress(controls_->progressBarId);
  ShowStatus(kTextDownloadingInstaller);
  // Download has already shown any error for this result.
  const int32_t result = Download(L"installer");
  if (result != 0) Trace(TRACE_ERROR, L"InstallerJob::DownloadInstaller() Download returned %x", result);
  Trace(TRACE_DEBUG, L"InstallerJob::DownloadInstaller() - End");
  return result;
}

bool InstallerJob::PostInstallerDownload() {
  Trace(TRACE_DEBUG, L"InstallerJob::PostInstallerDownload()");
  IInstallHandler* handler = handlerLibrary_.Handler();
  // No loaded handler, or the test switch, means nothing to check and the run goes on.
  if (IsFailCondition(kFailInstallHandler) || !handler) return true;
  status_->ResetProgress(controls_->progressBarId);
  ShowStatus(kTextCheckingCompatibility);
  const bool passed = handler->PostDownload() == 0;
  status_->StepProgress(controls_->progressBarId, 100);
  Trace(TRACE_DEBUG, L"InstallerJob::PostInstallerDownload() - End");
  return passed;
}

// --- Downloads ---------------------------------------------------------------------

int32_t InstallerJob::Download(const std::wstring& type) {
  Trace(TRACE_DEBUG, L"InstallerJob::Download()");
  // result ends as 0 when done, 1 when stopped or cancelled, else a manager error or
  // DM_ERR_GENERAL.
  int32_t result = 0;
  // False only when stop was signalled while paused.
  const bool going = WaitWhilePaused();
  // Before the manager counts a file there as downloaded.
  if (going) DropRefusedFilesThere(type);
  if (!going) {
    result = 1;
  } else if (DownloaderJob* job = DownloadFiles(type)) {
    // Timed from after StartDownload, so the figure covers the polling and not the job's setup.
    const uint32_t started = ::GetTickCount();
    result = Poll(*job);
    NoteDownload(*job, started, result);
  } else if (IsCancelled()) {
    result = 1;
  } else {
    Trace(TRACE_ERROR, L"InstallerJob::Download() - Error: No files in manifest to download");
    result = DM_ERR_GENERAL;
  }
  // Every outcome goes through ReportError; ErrorStringFor decides whether it shows anything.
  ReportError(result);
  Trace(TRACE_DEBUG, L"InstallerJob::Download() - End");
  return result;
}

DownloaderJob* InstallerJob::DownloadFiles(const std::wstring& type) {
  // Held for the whole build, so cancel, pause and resume never walk the list while a job is being
  // added or set up.
  std::lock_guard<std::mutex> guard(jobsLock_);
  Trace(TRACE_DEBUG, L"InstallerJob::DownloadFiles()");
  ManifestFileList* list = manifest_->FindFileList(type);
  // Each of these returns null with no job made; Download then tells a cancel from a missing list
  // by IsCancelled.
  if (IsFailCondition(kFailNoFiles) || !list || list->files.empty() || IsCancelled()) return nullptr;
  // With Name "Foo", Revision "2" and type "installer", the job is named "Foo_2_installer".
  const std::wstring jobName = Basalt::FormatW(L"%s_%s_%s", manifest_->GetSetting(L"Name").c_str(),
                                               manifest_->GetSetting(L"Revision").c_str(), type.c_str());
  // Nothing of an earlier download of this job is to be reused.
  if (manifest_->GetSetting(L"DownloadsToRefresh") == L"ALL" && manager_) manager_->FlushJob(jobName.c_str());
  // Jobs stay in the list until StopDownloadManagement, so earlier finished ones sit before the
  // newest.
  downloaderJobs_.push_back(std::make_unique<DownloaderJob>(jobName, status_, manager_));
  DownloaderJob& job = *downloaderJobs_.back();
  const std::wstring folder = manifest_->GetSetting(L"DestPath");
  for (const ManifestFile& file : list->files) {
    // cancel sets the flag before it waits for this lock, so the flag is seen here even while
    // cancel is blocked; the jobs are then cancelled from here.
    if (IsCancelled()) {
      for (const auto& each : downloaderJobs_) each->SetCancelled();
      return nullptr;
    }
    // The target is DestPath plus the URI's file name, the same path DropRefusedFilesThere
    // checked.
    if (job.AddTarget(file.uri, folder + FileNameFromUri(file.uri)) != 0) {
      // A job short of a file it needs would start, finish and report
      // complete without it.
      Trace(TRACE_ERROR, L"InstallerJob::DownloadFiles() - the manager refused %s", file.uri.c_str());
      return nullptr;
    }
  }
  // A job that fails to start stays in the list; unless cancelled, Download reports the null as
  // the general error.
  if (job.StartDownload() != 0) return nullptr;
  Trace(TRACE_DEBUG, L"InstallerJob::DownloadFiles() - End");
  return &job;
}

// Anything but the handler is the installer, or the offer role when the kOfferTakenSetting setting
// is "1".
FileRole InstallerJob::RoleOf(const std::wstring& type) const {
  if (type == L"installhandler") return FileRole::kInstallHandler;
  return manifest_->GetSetting(kOfferTakenSetting) == L"1" ? FileRole::kSmartUpdateOffer : FileRole::kInstaller;
}

// Each file's download path goes through KeepTrustedFileAt under this download's role; its result
// is not used here.
void InstallerJob::DropRefusedFilesThere(const std::wstring& type) {
  const ManifestFileList* list = manifest_->FindFileList(type);
  if (!list || list->files.empty()) return;
  const TrustContext context = MakeTrustContext(*manifest_);
  const std::wstring folder = manifest_->GetSetting(L"DestPath");
  for (const ManifestFile& file : list->files) {
    KeepTrustedFileAt(folder + FileNameFromUri(file.uri), context, RoleOf(type));
  }
}

// A timeout only rechecks paused_; resume sets the event and clears paused_, ending the loop at
// once.
bool InstallerJob::WaitWhilePaused() {
  if (paused_) Trace(TRACE_DEBUG, L"InstallerJob::Download() - paused: the download waits");
  while (paused_) {
    if (WaitForStopOrResume(environment_.pausedPollMs)) return false;
  }
  return true;
}

// True only for the stop event; when stop and resume are both set, the lower index, stop, wins,
// and a resume or timeout gives false so callers recheck paused_.
bool InstallerJob::WaitForStopOrResume(uint32_t milliseconds) {
  const HANDLE events[] = {stopEvent_.get(), resumedEvent_.get()};
  return ::WaitForMultipleObjects(2, events, FALSE, milliseconds) == WAIT_OBJECT_0;
}

DownloaderJob* InstallerJob::RunningDownload() {
  // Only the last job can be running: the ones before it are finished, and
  // pausing one of them by name would set the manager's one paused flag
  // while the running job goes on.
  if (downloaderJobs_.empty() || downloaderJobs_.back()->IsComplete()) return nullptr;
  return downloaderJobs_.back().get();
}

// Ends with 0 at 100 percent, the manager's error, or 1 on stop; while paused it only waits, for
// stop or resume, at the paused interval.
int32_t InstallerJob::Poll(DownloaderJob& job) {
  ProgressPoll progress;
  uint32_t wait = kPollMs;
  for (;;) {
    // While paused the wait also ends on resume, so progress picks up at once.
    const bool stopped = paused_ ? WaitForStopOrResume(wait) : waitForStop(wait);
    // Read once after the wait, so the skip and the next wait length agree even if resume races
    // with this line.
    const bool paused = paused_;
    // With the defaults a paused job looks every 500 ms and a running one every 200 ms.
    wait = paused ? environment_.pausedPollMs : kPollMs;
    if (stopped) {
      Trace(TRACE_DEBUG, L"Installer job exiting - shutdown detected\n");
      Trace(TRACE_DEBUG, L"Stopping Download Threads\n");
      return 1;
    }
    if (paused) continue;
    uint64_t total = 0;
    uint64_t done = 0;
    int32_t percent = 0;
    const int32_t error = job.GetPercentageComplete(&total, &done, &percent);
    if (error != 0) {
      Trace(TRACE_ERROR, L"InstallerJob::Download - Error %x", error);
      return error;
    }
    Trace(TRACE_DEBUG, L"InstallerJob::Download Last Status=%ld", progress.lastPercent);
    Trace(TRACE_DEBUG, L"InstallerJob::Download Current Status=%ld", percent);
    // NextProgress compares this poll with the state kept in progress to say whether to reset,
    // step or show bytes.
    const ProgressMove move = NextProgress(progress, percent, done);
    if (move.reset) {
      Trace(TRACE_DEBUG, L"InstallerJob::Download - Resetting Status");
      status_->ResetProgress(controls_->progressBarId);
    }
    if (move.step != 0) status_->StepProgress(controls_->progressBarId, move.step);
    if (move.showBytes) status_->SetProgressBytes(controls_->statusTextId, total, done);
    if (percent >= 100) return 0;
  }
}

void InstallerJob::ReportError(int32_t code) {
  Trace(TRACE_DEBUG, L"InstallerJob::ReportError()");
  if (code == 0) Trace(TRACE_DEBUG, L"InstallerJob::ReportError() - Install OK");
  if (code == 1) Trace(TRACE_DEBUG, L"InstallerJob::ReportError() - Install Cancelled");
  // Only codes that ErrorStringFor maps to a string id show an error box.
  if (const int32_t text = ErrorStringFor(code)) status_->ShowError(text);
  Trace(TRACE_DEBUG, L"InstallerJob::ReportError() - End");
}

void InstallerJob::StopDownloadManagement() {
  Trace(TRACE_DEBUG, L"InstallerJob::StopDownloadManagement()");
  // Under the lock, so the window thread never walks jobs being destroyed.
  std::lock_guard<std::mutex> guard(jobsLock_);
  downloaderJobs_.clear();
  Trace(TRACE_DEBUG, L"InstallerJob::StopDownloadManagement() - End");
}

// --- From the window thread ------------------------------------------------------------

void InstallerJob::cancel() {
  Trace(TRACE_DEBUG, L"InstallerJob::cancel()");
  // Sets 1 only while still 0, so a repeated cancel changes nothing.
  int32_t expected = 0;
  cancelled_.compare_exchange_strong(expected, 1);
  std::lock_guard<std::mutex> guard(jobsLock_);
  for (const auto& job : downloaderJobs_) job->SetCancelled();
  Trace(TRACE_DEBUG, L"InstallerJob::cancel() - End");
}

void InstallerJob::pause() {
  Trace(TRACE_DEBUG, L"InstallerJob::pause()");
  // fetch_add returns the count before, so only the first pause on this counter sends the ping.
  if (environment_.pauseCount->fetch_add(1) == 0) SendPing(kPingFirstPause);
  std::lock_guard<std::mutex> guard(jobsLock_);
  // Only the last, unfinished job is paused.
  if (DownloaderJob* running = RunningDownload()) running->Pause();
  ::ResetEvent(resumedEvent_.get());
  paused_ = true;
  Trace(TRACE_DEBUG, L"InstallerJob::pause() - End");
}

void InstallerJob::resume() {
  Trace(TRACE_DEBUG, L"InstallerJob::resume()");
  std::lock_guard<std::mutex> guard(jobsLock_);
  if (DownloaderJob* running = RunningDownload()) running->Resume();
  paused_ = false;
  // The waits for a resume end now, not at their next look.
  ::SetEvent(resumedEvent_.get());
  Trace(TRACE_DEBUG, L"InstallerJob::resume() - End");
}

// --- The end ---------------------------------------------------------------------------

void InstallerJob::shutdown() {
  // Skipped on the job's own thread, which would wait for itself, and when there is no finished
  // event.
  if (finishedEvent_ && ::GetCurrentThreadId() != threadId()) {
    HANDLE finished = finishedEvent_.get();
    // WAIT_OBJECT_0 + 1 means a sent message arrived; the finished event or a failed wait ends the
    // loop.
    while (::MsgWaitForMultipleObjects(1, &finished, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
      MSG message;
      // Handles the messages other threads sent to this one; posted ones stay queued.
      ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
  }
  Basalt::Thread::shutdown();
}

void InstallerJob::Finalize() {
  Trace(TRACE_DEBUG, L"InstallerJob::Finalize()");
  // The thread ends first, so its last pings are queued before the wait below.
  shutdown();
  // A pool that shuts down drops the pings still queued: the last milestone
  // ("3" or "6") was queued just before the end.
  if (!pendingPings_.WaitUntilTaken(kPingDrainMs)) {
    Trace(TRACE_ERROR, L"InstallerJob::Finalize() - %d pings not sent", pendingPings_.Count());
  }
  (environment_.pings.pool ? *environment_.pings.pool : GetCommsThreadPool()).shutdown(kPingDrainMs);
  if (manager_) manager_->Shutdown();
  // After the manager: it no longer reports to the downloader jobs.
  StopDownloadManagement();
  // The handler was given handlerData_, so the data goes only after the library is released.
  handlerLibrary_.Release();
  handlerData_.reset();
  Trace(TRACE_DEBUG, L"InstallerJob::Finalize() - End");
}

// --- Helpers ----------------------------------------------------------------------------

void InstallerJob::SendPing(const wchar_t* state, const PingDownload* download) {
  SendStatusPing(manifest_, state, environment_.pings, download);
}

void InstallerJob::NoteDownload(DownloaderJob& job, uint32_t started, int32_t result) {
  const uint32_t ended = ::GetTickCount();
  uint64_t total = 0;
  uint64_t done = 0;
  int32_t percent = 0;
  // The error is ignored: the figures are whatever the job holds at its end.
  job.GetPercentageComplete(&total, &done, &percent);
  const EngineJobStats stats = EngineStats::Of(job.JobName());
  PingDownload download;
  // Unsigned subtraction survives a GetTickCount wrap: started 0xFFFFFF00 and ended 0x100 give 512
  // ms.
  download.downloadMs = static_cast<int64_t>(ended - started);
  // A first byte before this download's start was an earlier one's.
  if (stats.sawFirstByte && static_cast<int32_t>(stats.firstByteTick - started) >= 0) {
    download.firstByteMs = static_cast<int64_t>(stats.firstByteTick - started);
  }
  download.bytes = done;
  // 2,000,000 bytes in 4000 ms give 500,000 bytes a second; at 0 ms the byte count stands in as
  // the rate.
  download.bytesPerSecond = download.downloadMs > 0 ? done * 1000 / static_cast<uint64_t>(download.downloadMs) : done;
  download.connections = stats.connections;
  download.retries = stats.retries;
  download.busyAnswers = stats.busyAnswers;
  download.resumed = stats.resumed;
  download.error = result == 1 ? 0 : result;  // 1: stopped or cancelled, not a failure
  lastDownload_ = download;
}

std::wstring InstallerJob::String(int32_t id) {
  // The first call, with no buffer, gives the length; the buffer adds one zeroed place for the
  // terminator, and a failed second call gives an empty string.
  const int32_t length = status_->CopyString(id, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
  if (status_->CopyString(id, buffer.data(), static_cast<uint32_t>(buffer.size())) != 0) return std::wstring();
  return buffer.data();
}

void InstallerJob::ShowStatus(int32_t id) {
  // Status strings are language ids; WithProductName puts the manifest's Name into the text.
  status_->SetStatusText(controls_->statusTextId, WithProductName(String(id), manifest_->GetSetting(L"Name")).c_str());
}

// --- The job list ------------------------------------------------------------------------

bool InstallerJobList::Add(std::unique_ptr<InstallerJob> job) {
  // The job starts as soon as it is stored, and Add returns true every time.
  jobs_.push_back(std::move(job));
  jobs_.back()->start();
  ++count_;
  return true;
}

void InstallerJobList::StopAll() {
  // Each job is stopped and finalized before the next; reset then destroys it, and its destructor
  // calls stop and shutdown again.
  for (auto& job : jobs_) {
    job->stop();
    --count_;
    job->Finalize();
    job.reset();
  }
  jobs_.clear();
  state_ = State::kStopped;
}

void InstallerJobList::CancelAll() {
  for (const auto& job : jobs_) job->cancel();
}

void InstallerJobList::PauseAll() {
  // A stopped list ignores pause, and ResumeAll acts only after PauseAll.
  if (state_ == State::kStopped) return;
  for (const auto& job : jobs_) job->pause();
  state_ = State::kPaused;
}

void InstallerJobList::ResumeAll() {
  if (state_ != State::kPaused) return;
  for (const auto& job : jobs_) job->resume();
  state_ = State::kRunning;
}
