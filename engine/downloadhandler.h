// The range engine's scheduler: two lists of files (those waiting for a size
// decision, those whose data is being fetched), moved between by their state,
// and the HTTP workers that run the size and data jobs. Work is handed out
// the moment there is some and a worker to take it: the downloader's thread
// runs DoTasks whenever the wake event is set (a job ended, a file arrived,
// a state file is due) and each call gives every idle worker a job.
//
// Shared between threads: DoTasks and its steps run on the downloader's
// thread; AddFileToDownload, RemoveFileFromDownload and Exit on the download
// manager's threads; Wake on any thread. Lock order: the size-list lock, the
// data-list lock, a file's lock, its report's lock. The lists never own their
// files.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/enginetiming.h"
#include "engine/httprangethreadjob.h"
#include "engine/rangepool_win.h"
#include "foundation/handle.h"
#include "foundation/rwlock.h"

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
  // Stops the pool and joins its workers; queued jobs are dropped, and a
  // worker whose job waits on a stalled server is let go, its job given up.
  void Shutdown();

  // Puts the file in the size list for a fresh size decision.
  void AddFileToDownload(FileStatus* file);
  void RemoveFileFromDownload(FileStatus* file);
  // Marks every listed file Done (PausedDone), so running jobs stop.
  void Exit();
  // Until no job runs; a job waiting on a stalled server is given up.
  void waitForIdle();
  // Hands on the bytes that jobs waiting on a stalled line hold.
  void HandOnHeld();
  unsigned JobsInFlight() const { return pool_.jobsInFlight(); }

  // One scheduling call: gives every idle worker a job (a size decision, a
  // range, or half of the largest range still being fetched) and writes the
  // state files that are due. False when both lists were empty.
  bool DoTasks();
  // Makes the downloader's thread call DoTasks at once. Any thread.
  void Wake();
  // Set by Wake (auto-reset); the downloader's thread waits on it.
  HANDLE WakeEvent() const { return wakeEvent_.get(); }
  // Writes the state file of every file whose data jobs asked for one.
  void SaveDueFiles();
  // Moves sized files to the data list; true when the size list is not empty.
  bool CheckCompleteVerifySize();
  // Drops finished files and sends reset ones back to the size list; true
  // when the data list is not empty.
  bool CheckCompleteGetData();
  StepResult VerifySizeForFile(FileStatus* file);
  StepResult GetDataForFile(FileStatus* file);
  StepResult VerifySizeTasks();
  StepResult GetDataTasks();

  // A range is split for an idle worker only when each half keeps at least
  // this much, and at least what its worker fetches in kSplitWorthMs: less
  // is not worth the request (much of it may already be on its way).
  static constexpr uint64_t kMinSplitPiece = 512 * 1024;
  static constexpr uint32_t kSplitWorthMs = 500;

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
  // A piece of data work chosen and marked, its job not yet submitted.
  struct Handout {
    HttpRangeThreadJob* job;
    FileStatus* file;
    uint32_t index;  // the range (0 for a whole file)
    bool whole;
    std::wstring uri;
  };
  // GetDataForFile up to the job's submission: chooses and marks the work
  // and adds it to `handouts`. kQueued when it did.
  StepResult TakeDataWork(FileStatus* file, std::vector<Handout>& handouts);
  // Submits the jobs; work a full pool refuses goes back to be handed out.
  StepResult Submit(const std::vector<Handout>& handouts);
  // The range an idle worker takes, of those nobody fetches yet: the start of
  // the largest stretch of the file no worker will reach, or else about a
  // fair share from the end of one a worker will stream into, when that
  // worker's job has not started yet (bit set in `unstarted`), or when both
  // the share and what that worker has left before it are at least
  // `worthIt` bytes: cutting a request under way wastes what is already on
  // its way. The file's lock held. kMaxRanges when there is none.
  static uint32_t ChooseFreeRange(const FileStatus& file, uint32_t unstarted, uint64_t worthIt);
  // With every range done or being fetched: gives half of the largest range
  // in flight a slot of its own (a finished range's, or a new one) and marks
  // it handed out. A range is worth splitting when each half keeps at least
  // `minimumHalf` bytes. The file's lock held exclusively. Returns the slot,
  // or kMaxRanges when no range is worth splitting.
  static uint32_t SplitLargestRange(FileStatus* file, uint64_t minimumHalf);
  // The bytes a worker on `file` fetches per millisecond, smoothed; -1 until
  // measured. Noted each time the scheduler looks at the file. The file's
  // lock held; downloader's thread only.
  double WorkerPace(const FileStatus* file);

  // How fast each file's data arrived when last looked at: the bytes and
  // tick count then, and the smoothed bytes per millisecond over all its
  // workers. Used and changed by the scheduler's thread only.
  struct Pace {
    uint64_t bytes = 0;
    uint32_t tick = 0;
    double perMs = -1;  // not measured yet
  };
  std::map<const FileStatus*, Pace> paces_;
  // Files just moved to the data list whose ranges have not been handed out
  // since: the range the size job streams into has hardly begun, so the
  // stretch after it is cut as if its job had not started. Scheduler's
  // thread only.
  std::set<const FileStatus*> justSized_;

  EngineTiming timing_;
  Basalt::ScopedHandle wakeEvent_;  // auto-reset
  Basalt::RWLock sizeListLock_;  // guards sizeList_
  FileList sizeList_;
  Basalt::RWLock dataListLock_;  // guards dataList_
  FileList dataList_;
  RangePool pool_;
};
