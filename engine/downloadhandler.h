// The range engine's scheduler: two lists of files (those waiting for a size
// decision, those whose data is being fetched), moved between by their state,
// and the HTTP pool that runs the size and data jobs.
//
// Shared between threads: DoTasks and its steps run on the downloader's
// thread; AddFileToDownload, RemoveFileFromDownload and Exit on the download
// manager's threads. Lock order: the size-list lock, the data-list lock, a
// file's lock, its report's lock. The lists never own their files.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "engine/enginetiming.h"
#include "engine/httprangethreadjob.h"
#include "foundation/rwlock.h"
#include "foundation/thread.h"

class FileStatus;

class DownloadHandler {
 public:
  // Results of the per-file steps.
  enum StepResult : int {
    kQueued = 0,      // a job was queued (or the list was empty)
    kNoThread = 1,    // the pool refused the job: stop this call
    kNothingToDo = 2, // go on with the next file
    kJobError = 3,    // the file's job has an error: stop this call
    kPaused = 4,      // the file is paused: stop this call
  };

  explicit DownloadHandler(const EngineTiming& timing = EngineTiming());
  virtual ~DownloadHandler();
  DownloadHandler(const DownloadHandler&) = delete;
  DownloadHandler& operator=(const DownloadHandler&) = delete;

  // Starts the pool (with no workers yet).
  void Initialize();
  // Stops the pool and joins its workers; queued jobs are dropped.
  void Shutdown();

  // Puts the file in the size list for a fresh size decision.
  void AddFileToDownload(FileStatus* file);
  void RemoveFileFromDownload(FileStatus* file);
  // Marks every listed file Done (PausedDone), so running jobs stop.
  void Exit();
  void waitForIdle();

  // One scheduling call: hands out jobs until the pool is full, a job error
  // or a paused file is met. False when both lists were empty.
  bool DoTasks();
  // Moves sized files to the data list; true when the size list is not empty.
  bool CheckCompleteVerifySize();
  // Drops finished files and sends reset ones back to the size list; true
  // when the data list is not empty.
  bool CheckCompleteGetData();
  StepResult VerifySizeForFile(FileStatus* file);
  StepResult GetDataForFile(FileStatus* file);
  StepResult VerifySizeTasks();
  StepResult GetDataTasks();

  // For tests and diagnostics: the number of files in each list, and where a
  // file is (0 nowhere, 1 size list, 2 data list).
  size_t SizeListCount();
  size_t DataListCount();
  int ListOf(FileStatus* file);

 protected:
  // Makes a job of the kind; tests put their own in.
  virtual HttpRangeThreadJob* CreateJob(HttpRangeJobKind kind);
  // Hands the job to the pool, which owns it from here; false when refused
  // (the job is then gone).
  virtual bool SubmitJob(HttpRangeThreadJob* job);

 private:
  using FileList = std::map<std::wstring, FileStatus*>;
  static std::wstring KeyOf(FileStatus* file);

  EngineTiming timing_;
  Basalt::RWLock sizeListLock_;  // guards sizeList_
  FileList sizeList_;
  Basalt::RWLock dataListLock_;  // guards dataList_
  FileList dataList_;
  HttpThreadPool pool_;
};
