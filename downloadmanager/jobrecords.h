// The download manager's bookkeeping on job reports, apart from the threads
// and the back end that drive it: which files of a job are already on disk,
// how a job defined again meets the job an earlier run left, the stall check
// of the status thread and the network time-out. Pure: no Windows header,
// tested natively too.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/statusreport.h"

// --- Files already on disk --------------------------------------------------

// How the availability check sees the disk.
struct LocalFiles {
  // The size of the file at a path, or -1 when there is none.
  std::function<int64_t(const std::wstring&)> size;
  // Deletes the file at a path; true when it is gone.
  std::function<bool(const std::wstring&)> remove;
};

// Looks for every file of `report` at its TargetPath. A file there counts as
// downloaded: its counters become its size and its percentage 100, and the
// report's counters move with it. A missing file counts as not started (an
// unknown size counts as 1 byte). A file there whose size is not the size
// the job was given for it is not the job's file: it is deleted and counts
// as missing. Sets the report's complete flag when nothing is missing (also
// for a report without files) and clears it otherwise. Returns the number of
// missing files. Takes each file's lock, then the report's.
int CheckIfFilesAlreadyAvailable(StatusReport& report, const LocalFiles& disk);

// --- A job defined again -------------------------------------------------

// What changes when a job left by an earlier run (`oldJob`, the back end's
// records) is defined again (`newJob`, the targets of this run).
struct JobMerge {
  // Copies of the new job's files that the old one lacks.
  std::unique_ptr<StatusReport> toAdd = std::make_unique<StatusReport>();
  // Copies of the old job's files that the new one lacks.
  std::unique_ptr<StatusReport> toRemove = std::make_unique<StatusReport>();
};

// Files are matched by Uri. A file in both takes the new ExpectedSize (both
// records end with it); a file whose destination changed is removed from
// the old job and added anew, so it ends up where this run wants it.
JobMerge MergeJobs(StatusReport& oldJob, StatusReport& newJob);

// --- The status thread's stall check ---------------------------------------

// What one job's check in one pass of the status thread decides.
struct StallCheck {
  bool checked = false;     // this job used the pass's one check
  bool renewClock = false;  // its last progress time becomes now
  bool timedOut = false;    // no progress for longer than the time-out
  int64_t remainingMs = 0;  // time left, when checked without progress
  int32_t error = 0;        // the job's new error after the check
};

// `passChecked`: a job before this one in the pass was checked already;
// `lastError`, `lastBytes`: the job's report before this pass; `newBytes`,
// `newError`: what the back end reports now; `sinceProgressMs`: time since
// the job's last progress time. Only the first eligible job of a pass is
// checked (no earlier error, not paused); the others just renew their
// clock. Bytes that grew without an error renew the clock, and so does a
// busy server's answer (`serverAnswered`: the server is there and asked to
// wait; the engine gives up on it by itself after a bounded wait); a job
// silent for longer than `timeoutMs` gets DM_ERR_NETWORK unless it already
// has an error. A count that went down (bytes taken back) is not progress.
StallCheck CheckForStall(bool passChecked, int32_t lastError, bool paused, uint64_t lastBytes, uint64_t newBytes,
                         bool serverAnswered, int32_t newError, uint32_t sinceProgressMs, uint64_t timeoutMs);

// --- The network time-out ---------------------------------------------------

constexpr uint32_t kDefaultTimeoutSeconds = 30;
constexpr uint32_t kDialUpTimeoutFactor = 4;

// The time-out multiplier: "DMTimeoutMultiplier" when stored and not 0,
// else 1; four times that on a dial-up connection. At most 0xFFFFFFFF.
uint32_t TimeoutMultiplier(bool stored, uint32_t value, bool dialUp);

// seconds x multiplier, at most 0xFFFFFFFF seconds.
uint32_t ScaledTimeoutSeconds(uint32_t seconds, uint32_t multiplier);

// What the connection flags of the system (INTERNET_CONNECTION_*) say: true
// for dial-up behaviour, which is everything but a LAN that is not offline.
// `logLines` receives the lines to log for the flags, in order.
bool DialUpFromConnectionFlags(uint32_t flags, std::vector<const wchar_t*>* logLines);
