// The download manager: named jobs, matched against the jobs an earlier run
// left behind, handed to the download back end (Downloader) and watched by
// the manager's own status thread, which tells each job's listener about
// its progress twice a second, judges network stalls, and pauses, reports,
// clears and resumes a job after an error. Between those timed passes it
// wakes when the back end, a pause, a resume, a start or a completion says
// something changed, and then tells only what cannot wait: a job complete or
// failed, a job complete at start, a job to retire.
//
// Shared between threads: the workflow's thread calls the interface, the
// status thread runs `run` and calls the listeners, which may call
// StartJob, CompleteJob and ResumeJob back on that thread. Each map has its
// own reader/writer lock; the order is new jobs, old jobs, transferred jobs,
// listeners. Listeners are called with the old-jobs and listener locks held
// shared: no job may be created or first started during a listener call.
//
// Use: Initialize once, jobs (CreateJob, AddJobTarget*, StartJob with a
// listener, CompleteJob from the listener), Shutdown once.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "downloadmanager/downloadmanagerapi.h"
#include "foundation/handle.h"
#include "foundation/rwlock.h"
#include "foundation/thread.h"

class Downloader;
class StatusReport;

// The manager's waits, gathered so that tests and tools can shorten them.
// The product runs with the defaults.
struct DownloadManagerTiming {
  uint32_t passIntervalMs = 500;   // the status thread's timed pass (progress and stalls)
  uint32_t stallTimeoutMs = 0;     // no bytes for this long is a stall; 0: the time-out in seconds
  uint32_t fileNameRetryMs = 500;  // GetFileName's wait for a file being put in place
  uint32_t shutdownSettleMs = 500; // Shutdown's wait after the back end has gone, when a job was running
};

struct DownloadManagerOptions {
  // The folder the jobs keep their files in, ending in a backslash. Empty:
  // the machine's common application data folder + "Norvik\DownloadManager\"
  // (the temporary folder if that cannot be created).
  std::wstring operationalFolder;
  DownloadManagerTiming timing;
};

class DownloadManagerImpl : public IDownloadManagerAPI, public Basalt::Thread {
 public:
  DownloadManagerImpl();
  explicit DownloadManagerImpl(const DownloadManagerOptions& options);
  ~DownloadManagerImpl() override;

  // Replaces the options; before Initialize.
  void Configure(const DownloadManagerOptions& options);

  int32_t QueryInterface(const void* iid, void** object) override { return 0; }
  uint32_t AddRef() override { return 0; }
  uint32_t Release() override { return 0; }
  void Initialize() override;
  void Shutdown() override;
  int32_t CreateJob(const wchar_t* job) override;
  int32_t AddJobTarget(const wchar_t* job, const wchar_t* uri) override;
  int32_t AddJobTargetWithSize(const wchar_t* job, const wchar_t* uri, uint32_t size) override;
  int32_t AddJobTargetWithPath(const wchar_t* job, const wchar_t* uri, const wchar_t* path) override;
  int32_t GetFileName(const wchar_t* job, const wchar_t* uri, wchar_t** buffer, uint32_t size) override;
  int32_t GetBuffer(const wchar_t* job, const wchar_t* uri, uint8_t* buffer, uint32_t* size) override;
  int32_t StartJob(const wchar_t* job, IDownloadManagerStatusUpdate* listener) override;
  int32_t CompleteJob(const wchar_t* job) override;
  int32_t FlushJob(const wchar_t* job) override;
  int32_t PauseJob(const wchar_t* job) override;
  int32_t ResumeJob(const wchar_t* job) override;
  int32_t SetProxyData(bool useProxy, const wchar_t* address, const wchar_t* port, const wchar_t* user,
                       const wchar_t* password) override;
  void SetFileExpiry(const wchar_t* job, uint32_t hours) override;
  void SetCOMInitFlags(uint32_t flags) override;
  void SetTimeout(uint32_t seconds) override;

  // The connection counts as dial-up (everything but a LAN that is not offline).
  bool UsesModem();
  // Initialize went through: the back end and the status thread run.
  bool IsInitialized() const { return initialized_; }
  // The status thread watches the job: started and not retired yet.
  bool IsWatched(const std::wstring& job) const;

  // The folder the jobs keep their files in, ending in a backslash.
  std::wstring OperationalFolder() const;
  // No bytes for this long is a network stall, in milliseconds.
  uint64_t NetworkTimeoutMs() const;
  uint32_t TimeoutMultiplier() const { return multiplier_; }

  // The status thread.
  uint32_t run() override;
  void shutdown() override;

 private:
  using JobMap = std::map<std::wstring, std::unique_ptr<StatusReport>>;

  void SetUpTraceLog();
  // Undoes a half-done Initialize: the back end stops and is forgotten.
  void StopBackEnd();
  void MakeOperationalFolder();
  // Folders a destination may lie in.
  std::vector<std::wstring> AllowedRoots() const;
  // The body of the AddJobTarget operations; the new-jobs lock is held.
  int32_t DoAddTarget(const std::wstring& job, const wchar_t* uri, const wchar_t* destination, int64_t size);
  // The job's folder + the URI's file name, the folder made on the way; empty
  // when the URI names no plain file.
  std::wstring MakeTargetPath(const std::wstring& job, const std::wstring& uri);
  // Availability check against the disk (jobrecords.h).
  int CheckFilesOnDisk(StatusReport& report);
  // The start once the job is among the old jobs: the back end starts it, or
  // it is complete already. Returns the interface result.
  int32_t StartWatchedJob(const std::wstring& job);
  // The job's local files: those directly in its folder but "*.tmp", and the
  // targets of its started job (and of its new one, with `withNewJob`)
  // elsewhere. `withNewJob` takes the new-jobs lock: not from a listener.
  std::vector<std::wstring> LocalFilesOf(const std::wstring& job, bool withNewJob);
  bool RemoveExpiredFiles(const std::wstring& job);
  void RefreshFileTimes(const std::wstring& job);
  // The files of the job, when it is complete (`complete`), are where they
  // belong, each with its size.
  bool FilesInPlace(const std::wstring& job, bool& complete);
  // Has the status thread look now instead of at its next timed pass.
  void Wake();
  // One pass of the status thread; false when a stop was asked for. A timed
  // pass delivers every job's progress and judges stalls; an untimed one
  // (a wake) delivers only the jobs that are complete or have an error.
  bool Pass(bool timed);
  // The body of a pass for one job; the old-jobs and listener locks are held.
  void WatchJob(const std::wstring& job, StatusReport& report, IDownloadManagerStatusUpdate& listener, bool timed,
                bool& passChecked);
  // A job with a listener whose files are not all there yet.
  bool AnyJobRunning();
  void NotifyTransferredJobs();
  void RetireJobs();
  bool Retiring(const std::wstring& job);

  DownloadManagerOptions options_;
  mutable Basalt::RWLock oldJobsLock_;  // guards oldJobs_
  Basalt::RWLock pauseLock_;            // serialises PauseJob and ResumeJob
  JobMap oldJobs_;                      // every job the back end knows: watched by the status thread
  Basalt::RWLock newJobsLock_;          // guards newJobs_
  JobMap newJobs_;                      // created, not started yet
  Basalt::RWLock expiryLock_;           // guards expiry_
  std::map<std::wstring, uint64_t> expiry_;  // job -> cut-off (UTC, 100 ns since 1601)
  Basalt::RWLock listenerLock_;         // guards listeners_
  std::map<std::wstring, IDownloadManagerStatusUpdate*> listeners_;  // not owned
  std::mutex retireLock_;               // guards jobsToRetire_
  std::set<std::wstring> jobsToRetire_;
  Basalt::RWLock transferredLock_;      // guards transferred_
  std::set<std::wstring> transferred_;  // complete at start: told once by the status thread
  Basalt::ScopedHandle wakeEvent_;      // auto-reset; set by Wake, waited for by the status thread
  mutable std::mutex folderLock_;       // guards the two folders below
  std::wstring operationalFolder_;
  std::wstring intendedFolder_;         // the folder asked for, before any fall-back
  Downloader* downloader_ = nullptr;    // from the downloader factory; not owned
  std::atomic<uint32_t> timeoutSeconds_{30};
  uint32_t comFlags_ = 0;               // COINIT_MULTITHREADED
  std::atomic<bool> paused_{false};
  uint32_t multiplier_ = 1;
  bool initialized_ = false;
  bool dialUp_ = true;
};

// The process's download manager.
DownloadManagerImpl& GetDownloadManager();
