/*
 * Implements the bookkeeping declared in the header as plain functions over reports and flags. The
 * availability check and the merge read and write FileStatus and StatusReport records under their
 * own locks, never holding two at once. The stall check turns one job's before-and-after readings
 * into a decision for the status thread. The time-out helpers compute in 64 bits and clamp to 32,
 * and the connection-flag reader returns the lines to log instead of logging them.
 */
#include "downloadmanager/jobrecords.h"

#include <limits>

#include "foundation/trace.h"
#include "records/dmerror.h"
#include "records/filestatus.h"

namespace {

// Connection flags of the system's Internet settings.
constexpr uint32_t kConnectionModem = 0x01;
constexpr uint32_t kConnectionLan = 0x02;
constexpr uint32_t kRasInstalled = 0x10;
constexpr uint32_t kConnectionOffline = 0x20;
constexpr uint32_t kConnectionConfigured = 0x40;

// Ceiling for both time-out helpers: larger results are clamped to it, not truncated.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// Copies under the shared lock so a concurrent writer cannot tear the copy; the returned copy
// belongs to the caller.
std::unique_ptr<FileStatus> CopyOf(const FileStatus& file) {
  Basalt::SharedGuard guard(file.lock);
  return std::make_unique<FileStatus>(file);
}

// Returns the path by value so the lock is released before the caller compares it.
std::wstring TargetOf(const FileStatus& file) {
  Basalt::SharedGuard guard(file.lock);
  return file.TargetPath;
}

// Two spellings of one path name the same file.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  // If normalising the first path yields nothing, falls back to an exact comparison.
  const std::wstring na = NormalisePath(a);
  return na.empty() ? a == b : na == NormalisePath(b);
}

}  // namespace

int CheckIfFilesAlreadyAvailable(StatusReport& report, const LocalFiles& disk) {
  int missing = 0;
  // Counter changes are summed first and applied under the report's lock
  // afterwards: a file's lock is never taken inside it.
  uint64_t totalDelta = 0;
  uint64_t completeDelta = 0;
  for (auto& entry : report.Files) {
    FileStatus& file = *entry.second;
    Basalt::ExclusiveGuard guard(file.lock);
    // The file's lock is held across both disk calls, so its counters cannot change between
    // reading the size and updating them below.
    int64_t size = disk.size(file.TargetPath);
    // Only a positive ExpectedSize is checked; without one, any file at the path is accepted.
    // Example: 999 bytes against an expected 1000 deletes the file and takes the missing branch.
    if (size >= 0 && file.ExpectedSize > 0 && size != file.ExpectedSize) {
      Trace(TRACE_ERROR, L"CheckIfFilesAlreadyAvailable - %s has %I64d bytes, not the expected %I64d - fetched again",
            file.TargetPath.c_str(), size, file.ExpectedSize);
      disk.remove(file.TargetPath);
      size = -1;
    }
    if (size >= 0) {
      const uint64_t present = static_cast<uint64_t>(size);
      // An unsigned difference wraps if the file shrank, but adding the wrapped value to the
      // report's counter wraps back to the right total. Example: BytesComplete 400 and 1000 bytes
      // present add 600, taking a report at 400 to 1000.
      totalDelta += present - file.BytesTotal;
      completeDelta += present - file.BytesComplete;
      file.BytesTotal = present;
      file.BytesComplete = present;
      file.PercentComplete = 100;
      file.Restored = true;
    } else {
      ++missing;
      file.PercentComplete = 0;
      // A size of 0 becomes 1, so an unfinished file never adds nothing to the report's total.
      if (file.BytesTotal == 0) file.BytesTotal = 1;
      totalDelta += file.BytesTotal;
    }
  }
  uint64_t total;
  uint64_t complete;
  {
    Basalt::ExclusiveGuard guard(report.lock);
    report.BytesTotal += totalDelta;
    report.BytesComplete += completeDelta;
    // Only this check's count decides the flag, so a report without files is complete.
    report.Complete = missing == 0;
    total = report.BytesTotal;
    complete = report.BytesComplete;
  }
  if (missing == 0) {
    Trace(TRACE_DEBUG, L"CheckIfFilesAlreadyAvailable - all files available");
  } else {
    Trace(TRACE_DEBUG, L"CheckIfFilesAlreadyAvailable - %d files missing", missing);
    Trace(TRACE_DEBUG, L"BytesTotal: %I64d Bytes Complete: %I64d", total, complete);
  }
  return missing;
}

JobMerge MergeJobs(StatusReport& oldJob, StatusReport& newJob) {
  JobMerge merge;
  for (auto& entry : newJob.Files) {
    FileStatus& fresh = *entry.second;
    FileStatus* stored = oldJob.FindFile(entry.first);
    // A common file is left alone only when both targets name the same path; its old record keeps
    // its progress.
    if (stored && SamePath(TargetOf(*stored), TargetOf(fresh))) {
      int64_t expected;
      {
        Basalt::SharedGuard guard(fresh.lock);
        expected = fresh.ExpectedSize;
      }
      Basalt::ExclusiveGuard guard(stored->lock);
      stored->ExpectedSize = expected;
      continue;
    }
    // New, or moved to another destination: the old record (if any) goes.
    if (stored) merge.toRemove->AddFile(CopyOf(*stored));
    merge.toAdd->AddFile(CopyOf(fresh));
  }
  for (auto& entry : oldJob.Files) {
    if (!newJob.FindFile(entry.first)) merge.toRemove->AddFile(CopyOf(*entry.second));
  }
  return merge;
}

StallCheck CheckForStall(bool passChecked, int32_t lastError, bool paused, uint64_t lastBytes, uint64_t newBytes,
                         bool serverAnswered, int32_t newError, uint32_t sinceProgressMs, uint64_t timeoutMs) {
  StallCheck check;
  check.error = newError;
  // A job after the pass's checked one, a job already in error and a paused job only get a fresh
  // clock.
  if (passChecked || lastError != DM_ERR_OK || paused) {
    check.renewClock = true;
    return check;
  }
  check.checked = true;
  // Growth or a server answer counts only without a new error; with one, the job falls through to
  // the clock and can still time out, keeping that error.
  if ((newBytes > lastBytes || serverAnswered) && newError == DM_ERR_OK) {
    check.renewClock = true;
    return check;
  }
  // Example: a 30000 ms time-out after 29500 ms of silence leaves 500; exactly 30000 leaves 0,
  // which is not yet a time-out.
  check.remainingMs = static_cast<int64_t>(timeoutMs) - static_cast<int64_t>(sinceProgressMs);
  if (check.remainingMs < 0) {
    check.timedOut = true;
    // An error the back end already reported is kept; only an error-free silence becomes
    // DM_ERR_NETWORK.
    if (newError == DM_ERR_OK) check.error = DM_ERR_NETWORK;
  }
  return check;
}

uint32_t TimeoutMultiplier(bool stored, uint32_t value, bool dialUp) {
  // Held in 64 bits so the dial-up factor cannot overflow before the clamp: a stored 0xFFFFFFFF
  // times 4 comes back as 0xFFFFFFFF.
  uint64_t multiplier = stored && value != 0 ? value : 1;
  if (dialUp) multiplier *= kDialUpTimeoutFactor;
  return multiplier > kMax32 ? kMax32 : static_cast<uint32_t>(multiplier);
}

uint32_t ScaledTimeoutSeconds(uint32_t seconds, uint32_t multiplier) {
  // Example: 30 seconds times a multiplier of 8 gives 240; 30 times 0x40000000 exceeds 32 bits and
  // is clamped.
  const uint64_t scaled = static_cast<uint64_t>(seconds) * multiplier;
  return scaled > kMax32 ? kMax32 : static_cast<uint32_t>(scaled);
}

bool DialUpFromConnectionFlags(uint32_t flags, std::vector<const wchar_t*>* logLines) {
  // Lines are collected in the order the bits are tested; a null vector drops them.
  auto log = [&](const wchar_t* line) {
    if (logLines) logLines->push_back(line);
  };
  // Starts as dial-up. The LAN bit clears it and the offline bit, tested afterwards, sets it
  // again. The modem, remote-access and configured bits only add log lines.
  bool dialUp = true;
  if (flags & kConnectionLan) {
    log(L"DownloadManagerImpl::UsesModem() - Internet connection via LAN");
    dialUp = false;
  }
  if (flags & kConnectionModem) log(L"DownloadManagerImpl::UsesModem() - Internet connection is Dialup");
  if (flags & kRasInstalled) {
    log(L"DownloadManagerImpl::UsesModem() - Uses Remote Access Server to access internet - not connected");
  }
  if (flags & kConnectionOffline) {
    log(L"DownloadManagerImpl::UsesModem() - internet connection is offline - defaulting to dialup behaviour");
    dialUp = true;
  }
  if (flags & kConnectionConfigured) log(L"DownloadManagerImpl::UsesModem() - internet connection is configured");
  return dialUp;
}
