// The range download back end: a registry of jobs (a StatusReport with the
// FileStatus records of its files), the state files and run markers in the
// engine folder, and the download thread that keeps the scheduler
// (DownloadHandler) busy.
//
// Shared between threads: the download manager's threads call the Downloader
// operations, the download thread (run) runs the scheduler whenever there is
// something to hand out, and the HTTP pool workers advance the records. Lock order: the jobs lock, the markers lock,
// the handler's list locks, a record's lock, a report's lock.
//
// Use: construct, Initialize, StartOperation (loads earlier state, starts the
// thread), AddToJob + StartDownload per job, poll GetPercentComplete,
// CompleteDownload when complete, Uninitialize once at the end.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/downloader.h"
#include "engine/enginetiming.h"
#include "foundation/rwlock.h"
#include "foundation/thread.h"

class DownloadHandler;
class FileStatus;
class StatusReport;
namespace Basalt {
class CFile;
}

class HTTPRangeDownloader : public Downloader, public Basalt::Thread {
 public:
  struct Options {
    // The engine folder, ending in a backslash. Empty: the machine's common
    // application data folder + "Norvik\DownloadManager\" (the temporary
    // folder if that cannot be created). Created if missing.
    std::wstring folder;
    EngineTiming timing;
  };

  HTTPRangeDownloader();
  explicit HTTPRangeDownloader(const Options& options);
  ~HTTPRangeDownloader() override;

  bool Initialize(uint32_t threadModel) override;
  bool Uninitialize() override;
  bool StartOperation() override;
  void Pause(const std::wstring& job) override;
  void Resume(const std::wstring& job) override;
  void SetChangeListener(std::function<void()> listener) override;
  int32_t StartDownload(const std::wstring& job) override;
  int32_t EndDownload(const std::wstring& job) override;
  int32_t CompleteDownload(const std::wstring& job) override;
  int32_t QueryJob(const std::wstring& job) override { return 0; }
  void ResetError(const std::wstring& job) override;
  int32_t GetPercentComplete(const std::wstring& job, StatusReport& report, int32_t& error) override;
  void SetProxyData(const std::wstring& address, const std::wstring& port, const std::wstring& user,
                    const std::wstring& password, bool useProxy) override;
  void GetFilesForJob(const std::wstring& job, StatusReport& report) override;
  void AddToJob(const std::wstring& job, const StatusReport& files) override;
  void RemoveFromJob(const std::wstring& job, const StatusReport& files) override;
  void UpdateExpectedSizes(const std::wstring& job, const StatusReport& files) override;

  // Registers one file with a known job (a new record with its own state
  // file, or the job's totals adjusted to an existing record). Returns 0.
  int32_t AddFileToDownload(const std::wstring& job, const FileStatus& file);
  // Forgets one file of a job and deletes its target, storage and state files.
  void RemoveFileFromJob(const std::wstring& job, const std::wstring& uri);

  // The engine folder, ending in a backslash.
  const std::wstring& Folder() const { return folder_; }
  // True when the engine folder could not be made and the temporary folder
  // is used instead.
  bool UsesTemporaryFolder() const { return usesTemporaryFolder_; }

  // The download thread.
  uint32_t run() override;

 private:
  using JobMap = std::map<std::wstring, std::unique_ptr<StatusReport>>;

  void Deserialize();
  std::set<std::wstring> ScanRunMarkers();
  void CreateRunMarkers();
  void RemoveRunMarkers();
  // Opens (creating anew) the job's run marker and keeps it open. Markers lock held.
  void OpenRunMarker(const std::wstring& job);
  std::wstring RunMarkerPath(const std::wstring& job) const { return folder_ + job + L".run"; }
  // Folders a target read from a state file may lie in.
  std::vector<std::wstring> AllowedRoots() const;
  // Keeps a record that pool jobs may still hold until the pool is gone.
  // Jobs lock held exclusively.
  void Retire(std::unique_ptr<FileStatus> file);

  EngineTiming timing_;
  mutable Basalt::RWLock jobsLock_;  // guards jobs_, pausedJobs_ and the retired lists
  JobMap jobs_;
  int32_t pausedJobs_ = 0;
  std::wstring folder_;
  std::wstring intendedFolder_;  // the folder asked for, before any fall-back
  bool usesTemporaryFolder_ = false;
  bool comInitialised_ = false;
  bool comNeedsUninitialize_ = false;  // Initialize's CoInitializeEx succeeded
  uint32_t threadModel_ = 0;
  std::unique_ptr<DownloadHandler> handler_;
  std::mutex markersLock_;  // guards runningJobs_ and runMarkers_
  std::mutex listenerLock_;  // guards changeListener_; held while it is called
  std::function<void()> changeListener_;
  std::set<std::wstring> runningJobs_;
  std::vector<std::unique_ptr<Basalt::CFile>> runMarkers_;
  // Reports of ended jobs and records of removed files: pool jobs may still
  // point at them, so they are destroyed only after the pool has stopped.
  std::vector<std::unique_ptr<StatusReport>> retiredReports_;
  std::vector<std::unique_ptr<FileStatus>> retiredFiles_;
};
