// The download manager as the rest of the system sees it: named jobs that are
// created, given their files (targets), started with a status listener and
// watched until complete. A job keeps its name across runs: a job defined
// again after a restart picks up what the earlier run left.
//
// Laid out in the COM style (query, add-reference and release first) but
// not reference-counted: there is one manager for the whole process.
// Results are 0 for success or a DmApiResult (records/dmerror.h); names and
// texts are zero-terminated wide strings. Nothing raises out of it.
#pragma once
#include <cstdint>

class IDownloadManagerStatusUpdate;

class IDownloadManagerAPI {
 public:
  virtual int32_t QueryInterface(const void* iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // Sets up the folders, the back end and the status thread; Shutdown
  // stops and forgets everything.
  virtual void Initialize() = 0;
  virtual void Shutdown() = 0;
  // 0, DM_API_JOB_EXISTS, or DM_API_FAILED for a name that cannot be a job's.
  virtual int32_t CreateJob(const wchar_t* job) = 0;
  // Adds a file to a created job that has not been started: 0,
  // DM_API_JOB_UNKNOWN, DM_API_URI_EXISTS, or DM_API_FAILED for a URI or
  // destination that cannot be used. Without a destination the file goes to
  // the job's own folder under the URI's file name.
  virtual int32_t AddJobTarget(const wchar_t* job, const wchar_t* uri) = 0;
  virtual int32_t AddJobTargetWithSize(const wchar_t* job, const wchar_t* uri, uint32_t size) = 0;
  virtual int32_t AddJobTargetWithPath(const wchar_t* job, const wchar_t* uri, const wchar_t* path) = 0;
  // The local path of a target in the job's folder, into the caller's buffer
  // of `size` characters.
  virtual int32_t GetFileName(const wchar_t* job, const wchar_t* uri, wchar_t** buffer, uint32_t size) = 0;
  // The content of such a file into the caller's buffer; `size` is its size
  // in bytes on the way in and the file's size on the way out.
  virtual int32_t GetBuffer(const wchar_t* job, const wchar_t* uri, uint8_t* buffer, uint32_t* size) = 0;
  // Starts a created job, or restarts one already started; `listener`
  // receives its status on the manager's status thread until it completes.
  virtual int32_t StartJob(const wchar_t* job, IDownloadManagerStatusUpdate* listener) = 0;
  // Puts the finished files in place and retires the job.
  virtual int32_t CompleteJob(const wchar_t* job) = 0;
  // Ends the job and deletes its local files, so the next start fetches them anew.
  virtual int32_t FlushJob(const wchar_t* job) = 0;
  // Pause and resume the manager's downloads (one flag for every job).
  virtual int32_t PauseJob(const wchar_t* job) = 0;
  virtual int32_t ResumeJob(const wchar_t* job) = 0;
  virtual int32_t SetProxyData(bool useProxy, const wchar_t* address, const wchar_t* port, const wchar_t* user,
                               const wchar_t* password) = 0;
  // Local files of the job last written more than `hours` ago count as
  // expired: the job's next start deletes them, so they are fetched again.
  virtual void SetFileExpiry(const wchar_t* job, uint32_t hours) = 0;
  // COM flags of the status thread and the back end; before Initialize.
  virtual void SetCOMInitFlags(uint32_t flags) = 0;
  // The network time-out: no bytes for this long is a network error.
  virtual void SetTimeout(uint32_t seconds) = 0;

 protected:
  ~IDownloadManagerAPI() = default;
};

// The process's download manager; null on a build without one (native).
IDownloadManagerAPI* GetDownloadManagerAPI();
