// The installer workflow for one product on a thread of its own: it downloads
// the optional install-handler library and lets it check the machine,
// downloads the product installer, lets the library act on it, then checks
// the installer and starts it. Every phase is shown through IStatusUpdate and
// every milestone reported with a status ping. The application keeps its
// jobs in an InstallerJobList, through which the window pauses, resumes and
// cancels them and the end of the program stops them.
//
// Shared between threads: `run` executes on the job's thread; cancel, pause
// and resume come from the window thread; Finalize runs on the main thread
// after the job's thread has ended. The downloader-job list is guarded by
// `jobsLock_`; the paused and cancelled flags are atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/thread.h"
#include "installer/installhandlerlibrary_win.h"
#include "installer/launchfolder_win.h"
#include "installer/statusping_win.h"
#include "installer/trustpolicy.h"

class DataImpl;
class DownloaderJob;
class HeldFile;
class IDisplay;
class IDownloadManagerAPI;
class IStatusUpdate;
class ProductManifest;
struct ProgressControls;

// What the job works with besides the manifest and the application. The
// product uses the defaults; tests bring their own manager, ping pool,
// client-id key and pause count.
struct InstallerJobEnvironment {
  IDownloadManagerAPI* manager = nullptr;       // null: GetDownloadManagerAPI()
  PingSetup pings;                               // where the status pings go
  std::atomic<uint32_t>* pauseCount = nullptr;  // null: the process's count of pauses
  std::wstring launchFolder;                     // empty: the user's launch folder (launchfolder.h)
  uint32_t pausedPollMs = 0;                     // how often a paused job looks again; 0: 500 ms
};

class InstallerJob : public Basalt::Thread {
 public:
  // Nothing is owned but the downloader jobs, the handler's settings and the
  // library; the manifest, `status`, `controls` and `display` outlive the job.
  // Initialises the download manager.
  InstallerJob(ProductManifest* manifest, IStatusUpdate* status, ProgressControls* controls, IDisplay* display,
               InstallerJobEnvironment environment = InstallerJobEnvironment());
  ~InstallerJob() override;

  // The workflow: 1 once the installer was started, else 0. It always ends
  // with the application's FinishInstall: 0 when a phase failed without a
  // download error (or all went well), the download error, or 1 when the
  // job was cancelled or stopped.
  uint32_t run() override;

  // From the window thread. A cancelled job pauses its downloads and starts
  // no further phase; its thread ends when the job is stopped. A paused job
  // begins no new download until it is resumed.
  void cancel();
  void pause();
  void resume();
  bool IsCancelled() const { return cancelled_.load() != 0; }
  bool IsPaused() const { return paused_.load(); }

  // Waits for run to return. Sent messages for this thread's windows are
  // handled meanwhile, so a workflow waiting for an answer from them ends.
  void shutdown() override;
  // The end of the job on the main thread, after stop: waits for the thread,
  // gives the job's queued pings up to 5 s to be taken, shuts the ping pool
  // and the download manager down, destroys the downloader jobs and closes
  // and frees the install-handler library. Called once before destruction.
  void Finalize();

 private:
  // The phases, in order.
  int32_t DownloadInstallHandler();
  bool PreInstallerDownload();
  int32_t DownloadInstaller();
  bool PostInstallerDownload();
  bool Install();

  // Downloads the file list `type` and reports an error to the user: 0, a
  // download error, 1 when stopped or cancelled.
  int32_t Download(const std::wstring& type);
  // A download does not begin while the job is paused: waits for the resume;
  // false when the job is stopped meanwhile.
  bool WaitWhilePaused();
  // Waits up to `milliseconds` for a stop or a resume; true when stopped.
  bool WaitForStopOrResume(uint32_t milliseconds);
  // The downloader job that is not finished yet (the last one), or null.
  // Under jobsLock_.
  DownloaderJob* RunningDownload();
  // Creates and starts the downloader job of the file list `type` and keeps
  // it; null when there is nothing to download, it does not start, or the
  // job was cancelled meanwhile.
  DownloaderJob* DownloadFiles(const std::wstring& type);
  // Polls `job` until it is complete (0), has an error, or the job is
  // stopped (1), moving the progress bar and the byte line.
  int32_t Poll(DownloaderJob& job);
  // Shows the error box of a download result, if it has one.
  void ReportError(int32_t code);
  void StopDownloadManagement();

  // The trust rules' role of the files of list `type`.
  FileRole RoleOf(const std::wstring& type) const;
  // Files of list `type` already at their targets are judged as a finished
  // download would be; refused ones are deleted, so they are fetched again.
  void DropRefusedFilesThere(const std::wstring& type);
  // With `download`, the ping also carries what that download took.
  void SendPing(const wchar_t* state, const PingDownload* download = nullptr);
  // Keeps what the download of `job`, begun at tick `started`, took, for
  // the ping that ends the run.
  void NoteDownload(DownloaderJob& job, uint32_t started, int32_t result);
  // Language string `id` with the product's name, as the status text.
  void ShowStatus(int32_t id);
  std::wstring String(int32_t id);

  ProductManifest* manifest_;
  IStatusUpdate* status_;
  ProgressControls* controls_;
  IDisplay* display_;
  IDownloadManagerAPI* manager_;
  InstallerJobEnvironment environment_;
  std::mutex jobsLock_;  // guards downloaderJobs_; taken by the window thread's pause, resume and cancel
  std::vector<std::unique_ptr<DownloaderJob>> downloaderJobs_;  // in creation order, until Finalize
  PingDownload lastDownload_;  // the last download's figures; the job's thread only
  PendingPings pendingPings_;  // this job's pings not yet taken by a pool worker
  LaunchFolder launch_;  // this job's run folder: the library and the installer are started from copies there
  InstallHandlerLibrary handlerLibrary_;
  std::unique_ptr<DataImpl> handlerData_;  // every manifest setting, for the library
  std::atomic<int32_t> cancelled_{0};
  std::atomic<bool> paused_{false};
  Basalt::ScopedHandle resumedEvent_;  // manual reset: set by resume, reset by pause
};

// The application's installer jobs. Used on the main (window) thread only.
class InstallerJobList {
 public:
  enum class State { kRunning = 0, kStopped = 1, kPaused = 2 };

  InstallerJobList() = default;
  ~InstallerJobList() { StopAll(); }
  InstallerJobList(const InstallerJobList&) = delete;
  InstallerJobList& operator=(const InstallerJobList&) = delete;

  // Takes the job and starts its thread.
  bool Add(std::unique_ptr<InstallerJob> job);
  // Stops, finalises and destroys every job, in order; the list is Stopped.
  void StopAll();
  void CancelAll();
  // Pauses every job unless the list is Stopped; the list is then Paused.
  void PauseAll();
  // Resumes every job when the list is Paused; it is then Running.
  void ResumeAll();

  State state() const { return state_; }
  int32_t count() const { return count_; }

 private:
  std::vector<std::unique_ptr<InstallerJob>> jobs_;  // in start order
  int32_t count_ = 0;                                // started and not stopped
  State state_ = State::kRunning;
};
