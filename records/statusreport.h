// A download job's record: its error, byte counters and file records.
//
// Shared between threads: the HTTP pool workers, the download thread and the
// download manager's status thread. `lock` guards the error and the counters
// (shared to read, exclusive to change); the file map and order belong to
// whoever owns the report (the downloader under its jobs lock, the manager
// under its job locks). Lock order: a file's lock before its report's lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/rwlock.h"
#include "records/dmerror.h"
#include "records/filestatus.h"

class StatusReport {
 public:
  StatusReport();
  ~StatusReport();
  StatusReport(const StatusReport&) = delete;
  StatusReport& operator=(const StatusReport&) = delete;

  // Records `code` under the exclusive lock (taken here): the first error is
  // kept until a reset (0); DM_ERR_DISK_SPACE always wins; DM_ERR_GENERAL
  // wins over anything but disk space.
  void SetError(int32_t code);

  // The DM_ERR code for a request's result (an HRESULT, or 0): only Win32
  // Internet errors (12001-12034) map to a code; everything else gives 0.
  static int32_t CheckINETError(int32_t result);

  // Adds a file record (the report owns it) at the end of the file order,
  // replacing a record with the same Uri. Not under `lock`: see above.
  FileStatus* AddFile(std::unique_ptr<FileStatus> file);
  // The record for `uri`, or null.
  FileStatus* FindFile(const std::wstring& uri) const;

  mutable Basalt::RWLock lock;  // guards Error, the counters and the flags

  bool Complete = false;       // 100 % and every file complete
  int32_t Error = DM_ERR_OK;   // the job's current DM_ERR code
  bool TotalsCounted = false;  // the downloader has added the files' totals
  uint64_t BytesTotal = 0;
  uint64_t BytesComplete = 0;
  uint32_t LastProgressTime;   // tick count when the byte count last moved
  // Answers of a busy server (503, 429) that asked the engine to wait: the
  // server is there, so its silence is not a stalled network.
  uint32_t BusyAnswers = 0;
  std::map<std::wstring, std::unique_ptr<FileStatus>> Files;  // by Uri
  std::vector<std::wstring> FileOrder;                          // Uri values as added
};

// The system's millisecond tick count (GetTickCount on Windows; wraps after
// 49.7 days, so compare by unsigned difference).
uint32_t TickCount();
