// The download back end as the download manager sees it. Job names are the
// manager's; the reports handed in and out belong to the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class StatusReport;

class Downloader {
 public:
  virtual ~Downloader() = default;

  // `threadModel` is a COINIT value (0 multithreaded, 2 apartment, ...).
  virtual bool Initialize(uint32_t threadModel) { return true; }
  virtual bool Uninitialize() { return true; }
  // Loads what earlier runs left behind and starts the back end's work.
  virtual bool StartOperation() { return true; }
  virtual void Pause(const std::wstring& job) {}
  virtual void Resume(const std::wstring& job) {}
  // `listener` is called, on a thread of the back end, whenever something
  // may have changed for a job (a request ended: a file may be complete, or
  // an error recorded), so a watcher need not poll for it. Null: nobody.
  virtual void SetChangeListener(std::function<void()> listener) {}
  // Reserved: no back end acts on it.
  virtual void SetJobValue(const std::wstring& job, uint32_t value) {}

  // Hands the job's files to the scheduler; 0 or DM_ERR_JOB_NOT_FOUND.
  virtual int32_t StartDownload(const std::wstring& job) = 0;
  // Stops scheduling the job's files and forgets the job; 0.
  virtual int32_t EndDownload(const std::wstring& job) = 0;
  // Moves the job's finished files to their targets; 0.
  virtual int32_t CompleteDownload(const std::wstring& job) = 0;
  virtual int32_t QueryJob(const std::wstring& job) = 0;
  virtual void ResetError(const std::wstring& job) {}
  // Copies the job's counters, error and per-file progress into `report`
  // (for the files `report` holds); `error` receives the report's error.
  // Returns the job's percentage (0 for an unknown job).
  virtual int32_t GetPercentComplete(const std::wstring& job, StatusReport& report, int32_t& error) = 0;
  virtual void SetProxyData(const std::wstring& address, const std::wstring& port, const std::wstring& user,
                            const std::wstring& password, bool useProxy) = 0;
  // Copies of the job's file records and totals into `report`.
  virtual void GetFilesForJob(const std::wstring& job, StatusReport& report) = 0;
  // Registers the files `files` holds (Uri, TargetPath, byte counts,
  // ExpectedSize) with the job, creating the job if needed.
  virtual void AddToJob(const std::wstring& job, const StatusReport& files) = 0;
  // Removes the files `files` holds from the job, deleting what they left on disk.
  virtual void RemoveFromJob(const std::wstring& job, const StatusReport& files) = 0;
  // Copies each given file's ExpectedSize into the job's record of it.
  virtual void UpdateExpectedSizes(const std::wstring& job, const StatusReport& files) = 0;
};
