#include "engine/sizerequestjob.h"

#include <exception>
#include <string>

#include "engine/datachunkjob.h"
#include "engine/enginefiles_win.h"
#include "engine/enginestats.h"
#include "engine/rangeplan.h"
#include "foundation/exception.h"
#include "foundation/file_win.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "httpclient/httpclient.h"
#include "httpclient/proxysettings.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/pathguard.h"
#include "records/statusreport.h"

namespace {

// Size requests made before the file is given up as unsizeable.
constexpr uint32_t kMaxSizeRetries = 10;
constexpr int kStorageChecks = 3;

}  // namespace

void SizeRequestHttpRangeThreadJob::DoJob() {
  // A failure must end this job only, not the pool worker running it.
  try {
    Run();
    return;
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::DoJob() - %s", e.GetMessage().c_str());
  } catch (const std::exception& e) {
    Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::DoJob() - %S", e.what());
  }
  // Let the scheduler look at the file again once the error is dealt with.
  try {
    Basalt::ExclusiveGuard guard(file_->lock);
    file_->ResetSizeCheck();
    file_->RecordErrorLocked(DM_ERR_GENERAL);
  } catch (...) {
  }
}

void SizeRequestHttpRangeThreadJob::Abandon() {
  if (HttpRangeThreadJob* first = firstRange_.load()) {
    first->Abandon();
    return;
  }
  Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::Abandon - the server stopped answering; the job is given up");
  Basalt::ExclusiveGuard guard(file_->lock);
  file_->ResetSizeCheck();
}

void SizeRequestHttpRangeThreadJob::Run() {
  Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::DoJob()");
  std::wstring uri;
  std::wstring folder;
  bool fresh;
  std::wstring job;
  {
    Basalt::SharedGuard guard(file_->lock);
    uri = file_->Uri;
    job = file_->JobName;
    folder = EngineFiles::FolderOf(file_->TargetPath);
    // A file with stored progress asks for two bytes, as its data is likely
    // there already; a new one for all of it, its first bytes coming with
    // the size. New means not cut into ranges yet, whatever total it came
    // with: the download manager gives a missing file a total of 1 until
    // its size is known.
    fresh = firstPiece_ != 0 && file_->Ranges.empty() && file_->BytesComplete == 0;
  }
  // Where the file goes must exist before a byte is fetched for it: the
  // download manager makes the folders it puts files in.
  if (!EngineFiles::FolderExists(folder)) {
    Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::DoJob() - the target folder %s does not exist", folder.c_str());
    Basalt::ExclusiveGuard guard(file_->lock);
    file_->ResetSizeCheck();
    file_->RecordErrorLocked(DM_ERR_STORAGE_FILE);
    return;
  }
  const ProxySettings::Data proxy = ProxySettings::Global().Copy();
  HttpClient& client = Client();
  client.SetUrl(uri);
  int64_t size = 0;

  auto stopForPause = [this] {
    Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::DoJob() - End (Pause or Exit called)");
    Basalt::ExclusiveGuard guard(file_->lock);
    file_->ResetSizeCheck();
  };

  BusyServerWait busy(timing_, ::GetTickCount() ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
  int32_t error = 0;
  uint32_t attempt = 0;
  do {
    if (HttpClient::CheckIsFinished(file_)) {
      stopForPause();
      return;
    }
    if (attempt > 0) Trace(TRACE_DEBUG, L"Retry #%ld", attempt);
    if (attempt > 0 && !IsBusyStatus(error)) EngineStats::NoteRetry(job);
    EngineStats::NoteConnection(job, &client);
    error = client.GetSizeFromRange(proxy, file_, size, fresh);
    if (error == 0 && size == -1) {
      Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::DoJob() - Range check failed - trying content size");
      error = client.GetSize(proxy, file_, size);
    }
    ++attempt;
    // A busy server is asked again after a wait, not at once.
    if (IsBusyStatus(error) && attempt <= kMaxSizeRetries) {
      file_->NoteBusyAnswer();
      EngineStats::NoteBusy(job);
      uint32_t waitMs = 0;
      if (!busy.Next(client.RetryAfterSeconds(), waitMs)) break;
      Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::DoJob() - server busy (%ld), asking again in %lu ms", error,
            waitMs);
      if (!WaitUnlessStopped(file_, waitMs)) {
        stopForPause();
        return;
      }
    }
  } while (error != 0 && attempt <= kMaxSizeRetries);

  // The last attempt was stopped by a pause or exit, not refused: the file
  // must not be turned into a whole-file download for that.
  if (error == HttpClient::kStopped) {
    stopForPause();
    return;
  }

  if (error != 0) {
    if (LooksComplete()) return;
    if (StatusReport::CheckINETError(error) != DM_ERR_OK) {
      Basalt::ExclusiveGuard guard(file_->lock);
      file_->ResetSizeCheck();
      file_->RecordErrorLocked(DM_ERR_NETWORK);
      return;
    }
    if (IsBusyStatus(error)) {
      // Still busy after the waits: not available now, which is not a reason
      // to fetch the file in one piece.
      Basalt::ExclusiveGuard guard(file_->lock);
      file_->ResetSizeCheck();
      file_->RecordErrorLocked(HttpClient::TranslateError(error));
      return;
    }
    Basalt::ExclusiveGuard guard(file_->lock);
    size = file_->ExpectedSize > 0 ? file_->ExpectedSize : 1;
    Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::DoJob() - Couldn't get the size after %ld retries - get whole file",
          kMaxSizeRetries);
    file_->ChangeState(FileStatus::GetWhole);
  }

  const uint64_t newSize = static_cast<uint64_t>(size);
  // The version of the file the size belongs to; the ranges ask for it.
  const std::wstring version = error == 0 ? client.Validator() : std::wstring();
  Next next = Next::kSplit;
  uint32_t firstRange = kMaxRanges;
  {
    Basalt::ExclusiveGuard guard(file_->lock);
    if (file_->State == FileStatus::GetWhole) {
      Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::DoJob() - No file size available");
      file_->SetTotal(newSize);
      file_->ResetData();
      DeleteStorageFile(L"SizeRequestHttpRangeThreadJob::DoJob() - Deleting Temp File %s");
    } else if (file_->BytesTotal == 0) {
      Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::DoJob() - new file or no bytes downloaded previously");
      file_->SetTotal(newSize);
      file_->ChangeState(FileStatus::GetRanges);
    } else {
      Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::DoJob() - File size retrieved %I64d", size);
      // Stored progress of another version of the file (same size or not)
      // is not kept: the ranges would be stitched from two versions.
      const bool otherVersion = !file_->Validator.empty() && file_->Validator != version;
      if (otherVersion) {
        Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::DoJob() - %s has changed on the server (%s, was %s)",
              file_->Uri.c_str(), version.c_str(), file_->Validator.c_str());
      }
      if (file_->Ranges.empty()) {
        // A file that changed under its ranges once already is fetched whole.
        if (file_->RangeCheckFailCountExceeded()) {
          file_->ResetRangeCheckFailCount();
          if (file_->ExpectedSize == 0) file_->ExpectedSize = size;
          InitializeWholeFile(newSize);
        } else {
          InitializeRangeFile(newSize);
        }
      } else if (file_->Restored) {
        file_->Restored = false;
        if (newSize == file_->BytesTotal && !otherVersion) {
          next = KeepStoredProgress(newSize, L"SizeRequestHttpRangeThreadJob::DoJob() - File %s is Complete",
                                    L"SizeRequestHttpRangeThreadJob::DoJob() - Failed to find storage file %s must "
                                    L"have been deleted due to error");
        } else {
          file_->ResetData();
          DeleteStorageFile(nullptr);
          InitializeRangeFile(newSize);
        }
      } else if (newSize == file_->BytesTotal && !file_->RangeCheckFailCountExceeded()) {
        if (otherVersion) {
          file_->ResetData();
          DeleteStorageFile(nullptr);
          InitializeRangeFile(newSize);
        } else {
          Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::DoJob() - File for %s is still valid", file_->Uri.c_str());
          next = KeepStoredProgress(newSize, L"SizeRequestHttpRangeThreadJob::DoJob() - File is Complete",
                                    L"SizeRequestHttpRangeThreadJob::DoJob() - Failed to find file %s must have been "
                                    L"deleted due to error");
        }
      } else {
        file_->ResetRangeCheckFailCount();
        if (file_->ExpectedSize == 0) file_->ExpectedSize = size;
        InitializeWholeFile(newSize);
      }
    }
    file_->Validator = version;
    if (next == Next::kSplit) {
      SplitRanges(newSize);
      if (error == 0) firstRange = ClaimFirstRange();
    }
  }
  if (firstRange == kMaxRanges) client.DropKeptAnswer();
  if (next == Next::kEnd) return;

  if (!file_->Serialize()) file_->RecordError(DM_ERR_DISK_SPACE);
  if (firstRange != kMaxRanges) FetchFirstRange(firstRange);
  Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::DoJob() - End");
}

uint32_t SizeRequestHttpRangeThreadJob::ClaimFirstRange() {
  if (!Client().HasKeptAnswer() || file_->State != FileStatus::GetRanges || file_->BytesComplete != 0) {
    return kMaxRanges;
  }
  // SetStorageFile refused the file (no room, no storage file).
  if (file_->Report) {
    Basalt::SharedGuard reportGuard(file_->Report->lock);
    if (file_->Report->Error != DM_ERR_OK) return kMaxRanges;
  }
  const uint32_t index = file_->FreeRangeAt(0);
  if (index == kMaxRanges) return kMaxRanges;
  file_->PendingRanges |= 1u << index;
  return index;
}

void SizeRequestHttpRangeThreadJob::FetchFirstRange(uint32_t index) {
  // The other workers take the rest of the file now, while the first bytes
  // arrive here.
  Wake();
  DataChunkHttpRangeThreadJob first(timing_);
  LendTo(first);
  first.SetThreadData(file_, index);
  firstRange_.store(&first);
  struct Clear {
    std::atomic<HttpRangeThreadJob*>& job;
    ~Clear() { job.store(nullptr); }
  } clear{firstRange_};
  first.DoJob();
}

bool SizeRequestHttpRangeThreadJob::LooksComplete() {
  Basalt::ExclusiveGuard guard(file_->lock);
  // A total of 0 was never learnt: such a file is new, not complete.
  if (file_->BytesTotal == 0 || file_->BytesComplete != file_->BytesTotal) return false;
  if (!StorageFileExists()) {
    // The bytes counted as complete were in that file: they are gone.
    Trace(TRACE_ERROR,
          L"SizeRequestHttpRangeThreadJob::DoJob() - Failed to find storage file %s must have been deleted due to "
          L"error",
          file_->GetStorageFilePath().c_str());
    file_->ResetData();
    return false;
  }
  Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::DoJob() - Couldn't get latest size but looks like File %s is Complete",
        file_->Uri.c_str());
  file_->ChangeState(FileStatus::Done);
  file_->CompletedRanges = file_->AllRanges;
  file_->PendingRanges = 0;
  file_->SizeRequestQueued = 0;
  return true;
}

SizeRequestHttpRangeThreadJob::Next SizeRequestHttpRangeThreadJob::KeepStoredProgress(uint64_t size,
                                                                                      const wchar_t* completeText,
                                                                                      const wchar_t* missingText) {
  if (!StorageFileExists()) {
    // The stored progress describes data in the missing file; keeping it
    // would leave holes in the result. Start the file afresh.
    Trace(TRACE_ERROR, missingText, file_->GetStorageFilePath().c_str());
    file_->ResetData();
    InitializeRangeFile(size);
    return Next::kSplit;
  }
  // Stored progress taken up: this download is a resume.
  if (file_->BytesComplete != 0) EngineStats::NoteResumed(file_->JobName);
  if (file_->BytesComplete == file_->BytesTotal) {
    Trace(TRACE_DEBUG, completeText, file_->Uri.c_str());
    file_->ChangeState(FileStatus::Done);
    file_->CompletedRanges = file_->AllRanges;
    file_->PendingRanges = 0;
  } else {
    file_->ChangeState(FileStatus::GetRanges);
  }
  file_->SizeRequestQueued = 0;
  return Next::kEnd;
}

void SizeRequestHttpRangeThreadJob::SplitRanges(uint64_t size) {
  const RangePlan plan = PlanRanges(size, firstPiece_);
  file_->Ranges = plan.ranges;
  file_->AllRanges = plan.allRanges;
  if (file_->State != FileStatus::GetWhole) file_->ChangeState(FileStatus::GetRanges);
  SetStorageFile();
  file_->PendingRanges = 0;
  file_->SizeRequestQueued = 0;
}

void SizeRequestHttpRangeThreadJob::InitializeRangeFile(uint64_t size) {
  Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::InitializeRangeFile()");
  file_->SetTotal(size);
  file_->ChangeState(FileStatus::GetRanges);
  file_->ResetData();
  DeleteStorageFile(L"SizeRequestHttpRangeThreadJob::InitializeRangeFile() - Deleting Temp File %s");
}

void SizeRequestHttpRangeThreadJob::InitializeWholeFile(uint64_t size) {
  if (size == file_->BytesTotal) {
    Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::InitializeWholeFile() - Due to RangeCheckError");
  } else {
    Trace(TRACE_ERROR,
          L"SizeRequestHttpRangeThreadJob::InitializeWholeFile() - File has changed at back end: Old %I64d : New %I64d",
          file_->BytesTotal, size);
  }
  file_->SetTotal(size);
  file_->ChangeState(FileStatus::GetWhole);
  file_->ResetData();
  DeleteStorageFile(L"SizeRequestHttpRangeThreadJob::InitializeWholeFile() - Deleting Temp File %s");
}

void SizeRequestHttpRangeThreadJob::DeleteStorageFile(const wchar_t* logText) {
  const std::wstring storage = file_->GetStorageFilePath();
  if (logText) Trace(TRACE_DEBUG, logText, storage.c_str());
  file_->DeleteOwnFile(storage);
}

bool SizeRequestHttpRangeThreadJob::StorageFileExists() {
  const std::wstring storage = file_->GetStorageFilePath();
  for (int check = 0; check < kStorageChecks; ++check) {
    if (EngineFiles::Exists(storage)) return true;
    ::Sleep(timing_.storageCheckRetryMs);
    Trace(TRACE_ERROR, L"Check storage file exists %s - retrying", storage.c_str());
  }
  return false;
}

void SizeRequestHttpRangeThreadJob::SetStorageFile() {
  const std::wstring storage = file_->GetStorageFilePath();
  Trace(TRACE_DEBUG, L"SizeRequestHttpRangeThreadJob::SetStorageFile for %s", file_->Uri.c_str());

  // Creating the file at full length claims the space at once: a size the
  // volume cannot hold is refused before anything is created.
  uint64_t freeBytes = 0;
  if (EngineFiles::FreeSpaceFor(storage, freeBytes)) {
    const int64_t existing = EngineFiles::Size(storage);  // replaced, so its space comes back
    const uint64_t reused = existing > 0 ? static_cast<uint64_t>(existing) : 0;
    if (file_->BytesTotal > reused && file_->BytesTotal - reused > freeBytes) {
      Trace(TRACE_ERROR, L"SizeRequestHttpRangeThreadJob::SetStorageFile - %I64u bytes needed, %I64u free for %s",
            file_->BytesTotal - reused, freeBytes, storage.c_str());
      file_->RecordErrorLocked(DM_ERR_DISK_SPACE);
      return;
    }
  }

  // The storage folder is shared: a link planted at the storage file's name
  // must never lead the new file, or its truncation, elsewhere.
  // A record made in code for a path it was given has no roots to hold it
  // to; its old file goes as before.
  const PathGuard guard(file_->Roots);
  const bool guarded = !file_->Roots.empty();
  const bool cleared = guarded ? guard.Clear(storage) : RetryFile(storage).Delete();
  Basalt::CFile file;
  if (!cleared) {
    Trace(TRACE_ERROR, L"Storage file %s cannot be made - General Error", storage.c_str());
    file_->RecordErrorLocked(DM_ERR_STORAGE_FILE);
    return;
  }
  if (RetryFile(storage).Open(file, kStorageCreateFlags) && guarded && !guard.Holds(storage, file.handle())) {
    file.Close();
    Trace(TRACE_ERROR, L"Storage file %s is not where it was made - General Error", storage.c_str());
    file_->RecordErrorLocked(DM_ERR_STORAGE_FILE);
    return;
  }
  if (file.IsOpen()) {
    EngineFiles::GrantAccess(storage);
    if (!file.SetLength(static_cast<int64_t>(file_->BytesTotal))) {
      Trace(TRACE_ERROR, L"Failed to set file length for file %s", file_->TargetPath.c_str());
    }
  } else {
    Trace(TRACE_ERROR, L"Storage files cannot be created - General Error");
    file_->RecordErrorLocked(DM_ERR_STORAGE_FILE);
  }
}
