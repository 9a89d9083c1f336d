// The installer workflow's handle on one download job: creates the job in
// the download manager, adds its targets, starts it, and answers the status
// the manager's status thread delivers. A network or server error is put to
// the user (IStatusUpdate::AskRetry); a retry resumes the job when the error
// is transient and restarts it otherwise, and the fourth error in a row
// without progress, a declined retry or any other error ends the download.
//
// Shared between threads: the workflow's thread adds, starts and polls;
// ReportStatus runs on the manager's status thread. `lock_` keeps the
// progress fields consistent between them.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "downloadmanager/statusreportview.h"
#include "foundation/rwlock.h"

class IDownloadManagerAPI;
class IStatusUpdate;

class DownloaderJob : public IDownloadManagerStatusUpdate {
 public:
  // Errors in a row without progress that are put to the user; the next one
  // ends the download.
  static constexpr int32_t kMaxRetryQuestions = 3;

  // Creates the job `jobName` in `manager` (the process's manager when
  // null). `status` is asked about network errors; without one they end the
  // download.
  DownloaderJob(const std::wstring& jobName, IStatusUpdate* status, IDownloadManagerAPI* manager = nullptr);
  virtual ~DownloaderJob();
  DownloaderJob(const DownloaderJob&) = delete;
  DownloaderJob& operator=(const DownloaderJob&) = delete;

  int32_t QueryInterface(const void* iid, void** object) override { return 0; }
  uint32_t AddRef() override { return 0; }
  uint32_t Release() override { return 0; }
  void ReportStatus(const wchar_t* jobName, IDownloadManagerStatusReport* report) override;

  // Adds a file; the pair is kept whatever the manager answers.
  int32_t AddTarget(const std::wstring& uri, const std::wstring& destination);
  int32_t StartDownload();
  // The progress of the last status: bytes, percent (99 at most until the job
  // is complete and its files are in place). Returns the job's final error,
  // 0 while there is none.
  int32_t GetPercentageComplete(uint64_t* bytesTotal, uint64_t* bytesComplete, int32_t* percent);
  void Pause();
  void Resume();
  // A cancelled job is a paused one; the caller stops polling it.
  void SetCancelled();
  // The destination recorded for `uri`, or empty.
  std::wstring GetLocalFile(const std::wstring& uri);

  const std::wstring& JobName() const { return jobName_; }
  // The job is complete: its files are in place.
  bool IsComplete();

 private:
  void StoreError(int32_t error);
  // A final error: the job is retired in the manager and the error kept.
  void EndWithError(int32_t error);

  mutable Basalt::RWLock lock_;  // guards the progress fields below
  IStatusUpdate* status_;         // not owned
  IDownloadManagerAPI* manager_;  // not owned
  std::map<std::wstring, std::wstring> targets_;  // URI -> destination; the workflow's thread only
  std::wstring jobName_;
  int32_t error_ = 0;
  uint64_t bytesTotal_ = 0;
  uint64_t bytesComplete_ = 0;
  int32_t percent_ = 0;
  int32_t errorCount_ = 0;  // errors delivered since the byte count last grew
  bool complete_ = false;
};
