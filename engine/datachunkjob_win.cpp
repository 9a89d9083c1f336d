#include "engine/datachunkjob.h"

#include <cstdint>
#include <exception>
#include <string>

#include "engine/enginefiles_win.h"
#include "engine/enginestats.h"
#include "foundation/exception.h"
#include "foundation/file_win.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "httpclient/httpclient.h"
#include "httpclient/proxysettings.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace {

// Requests for one range (or whole file) before it is given up.
constexpr uint32_t kMaxRangeRequests = 10;
constexpr int32_t kNotFound = 404;

// Spreads the waits of jobs that meet a busy server at the same moment.
uint32_t WaitSeed(const void* job) {
  return ::GetTickCount() ^ (::GetCurrentThreadId() << 16) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(job));
}

// The DM_ERR code a job records for a transfer that ended with `status`.
int32_t ErrorFor(int32_t status) {
  if (status == HttpClient::kEncodedBody) return DM_ERR_SERVER_NOT_AVAIL;  // it cannot send the file as it is
  const int32_t code = StatusReport::CheckINETError(status);
  return code != DM_ERR_OK ? code : HttpClient::TranslateError(status);
}

}  // namespace

void DataChunkHttpRangeThreadJob::SetThreadData(FileStatus* file, uint32_t rangeIndex) {
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::SetThreadData - Setting NEW File Status in Thread");
  file_ = file;
  rangeIndex_ = rangeIndex;
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::SetThreadData - End");
}

void DataChunkHttpRangeThreadJob::DoJob() {
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::DoJob for Range %ld", rangeIndex_);
  uint32_t state;
  {
    Basalt::SharedGuard guard(file_->lock);
    state = file_->State;
  }
  // Counted on the file while it runs; Abandon takes it off the count when
  // the job is given up while it waits on the network.
  ActiveJobScope active(*file_);
  active_ = &active;
  // A failure must end this job only, not the pool worker running it.
  try {
    if (state == FileStatus::GetRanges || state == FileStatus::PausedGetRanges) {
      DoRangeJob();
    } else if (state == FileStatus::GetWhole || state == FileStatus::PausedGetWhole) {
      DoWholeJob();
    } else {
      Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoJob Unexpected State %ld", state);
    }
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoJob - %s", e.GetMessage().c_str());
    file_->RecordError(DM_ERR_GENERAL);
  } catch (const std::exception& e) {
    Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoJob - %S", e.what());
    file_->RecordError(DM_ERR_GENERAL);
  }
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::DoJob for Range %ld - End", rangeIndex_);
}

FileStatus::Range* DataChunkHttpRangeThreadJob::OwnRange() {
  const uint32_t bit = 1u << (rangeIndex_ % kMaxRanges);
  if (file_->Generation != generation_ || rangeIndex_ >= file_->Ranges.size() || !(file_->PendingRanges & bit))
    return nullptr;
  return &file_->Ranges[rangeIndex_];
}

bool DataChunkHttpRangeThreadJob::SettleRange(bool replaced) {
  Basalt::ExclusiveGuard guard(file_->lock);
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::UpdateStatus");
  FileStatus::Range* range = OwnRange();
  if (!range) {
    Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::UpdateStatus - end");
    return false;
  }
  const uint32_t bit = 1u << (rangeIndex_ % kMaxRanges);
  Trace(TRACE_DEBUG, L"Resetting Pending Range offset %ld for %s", rangeIndex_, uri_.c_str());
  file_->PendingRanges &= ~bit;
  if (replaced) {
    // What is stored belongs to the old version: start the file again,
    // sized and cut afresh. A file that keeps changing under its ranges
    // is fetched whole the second time.
    Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoRangeJob - %s changed on the server; fetching it again",
          uri_.c_str());
    file_->IncrementRangeCheckFailCount();
    file_->ResetData();
    file_->Validator.clear();
    file_->ChangeState(FileStatus::SizeCheck);
  } else if (range->second == 0) {
    Trace(TRACE_DEBUG, L"Finished Range offset %ld for %s", rangeIndex_, uri_.c_str());
    file_->CompletedRanges |= bit;
  } else {
    Trace(TRACE_DEBUG, L"Updating Range offset %ld, Offset: %I64x, Size: %I64x for %s", rangeIndex_, range->first,
          range->second, uri_.c_str());
  }
  if (!replaced && file_->CompletedRanges == file_->AllRanges) file_->ChangeState(FileStatus::Done);
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::UpdateStatus - end");
  return true;
}

void DataChunkHttpRangeThreadJob::DropWholeFile() {
  storage_.Close();
  Basalt::ExclusiveGuard guard(file_->lock);
  Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoWholeJob - Pause occurred - deleting file");
  file_->DeleteOwnFile(storagePath_);
  file_->ResetSizeCheck();
}

void DataChunkHttpRangeThreadJob::Abandon() {
  Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::Abandon - range %ld of %s: the server stopped sending; the job is "
                     L"given up", rangeIndex_, uri_.c_str());
  if (whole_) {
    {
      // What this request counted never stays: the file starts again.
      Basalt::ExclusiveGuard guard(file_->lock);
      file_->TakeBackReceived(file_->BytesComplete, file_->ExpectedSize == 0);
    }
    DropWholeFile();
  } else {
    // Every byte handed on is in the storage file already; the range stands
    // where they end, and the state file says so.
    const bool settled = SettleRange(false);
    storage_.Close();
    if (settled && !file_->Serialize()) file_->RecordError(DM_ERR_DISK_SPACE);
  }
  if (active_) active_->Release();
}

void DataChunkHttpRangeThreadJob::DoRangeJob() {
  {
    Basalt::SharedGuard guard(file_->lock);
    uri_ = file_->Uri;
    if (rangeIndex_ >= file_->Ranges.size()) {
      Trace(TRACE_ERROR, L"Ignoring Range offset %ld for %s as the file has been reset", rangeIndex_, uri_.c_str());
      return;
    }
    Trace(TRACE_DEBUG, L"Downloading Range %ld - Offset: %I64x, Size: %I64x for %s", rangeIndex_,
          file_->Ranges[rangeIndex_].first, file_->Ranges[rangeIndex_].second, uri_.c_str());
    generation_ = file_->Generation;
    storagePath_ = file_->GetStorageFilePath();
    job_ = file_->JobName;
  }
  const std::wstring& uri = uri_;
  auto bit = [&] { return 1u << (rangeIndex_ % kMaxRanges); };

  // Where the data goes is settled before a byte is asked for.
  if (!RetryFile(storagePath_).Open(storage_, kStorageOpenFlags)) {
    Basalt::ExclusiveGuard guard(file_->lock);
    if (OwnRange()) {
      file_->ResetData();
      file_->ChangeState(FileStatus::SizeCheck);
      Trace(TRACE_ERROR, L"Storage files have been deleted - General Error");
      file_->RecordErrorLocked(DM_ERR_STORAGE_FILE);
    }
    return;
  }
  EngineFiles::GrantAccess(storagePath_);
  const ProxySettings::Data proxy = ProxySettings::Global().Copy();
  HttpClient& client = Client();
  client.SetUrl(uri);

  // Each piece is written where the range stands and the range moves past
  // it in one step under the record's lock: the record (and every state file
  // written from it) never claims a byte the storage file lacks, and a range
  // shortened meanwhile (its end handed to another worker) ends where it now
  // ends. At its end the job goes on into the range that starts there if
  // nobody has it: one request serves a whole stretch of the file.
  bool takenBack = false;
  bool writeFailed = false;
  bool sawByte = false;
  const HttpClient::RangeSink intoStorage = [&](const uint8_t* data, uint32_t size) -> int64_t {
    FileStatus::Range* range = OwnRange();
    if (!range) {
      takenBack = true;
      return -1;
    }
    if (!sawByte) {
      sawByte = true;
      EngineStats::NoteFirstByte(job_, TickCount());
    }
    uint32_t kept = 0;
    while (kept < size) {
      if (range->second == 0) {
        const uint32_t next = file_->FreeRangeAt(range->first);
        if (next == kMaxRanges) break;
        Trace(TRACE_DEBUG, L"Finished Range offset %ld for %s", rangeIndex_, uri.c_str());
        file_->CompletedRanges |= bit();
        file_->PendingRanges &= ~bit();
        rangeIndex_ = next;
        file_->PendingRanges |= bit();
        Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::DoRangeJob - going on with Range %ld for %s", rangeIndex_,
              uri.c_str());
        range = &file_->Ranges[rangeIndex_];
      }
      const uint32_t room = size - kept;
      const uint32_t take = range->second < room ? static_cast<uint32_t>(range->second) : room;
      if (!(storage_.Seek(static_cast<int64_t>(range->first), FILE_BEGIN) && storage_.Write(data + kept, take))) {
        writeFailed = true;
        break;
      }
      range->first += take;
      range->second -= take;
      kept += take;
    }
    if (kept == 0 && writeFailed) return -1;
    if (file_->NoteStored(kept, TickCount())) Wake();
    return kept;
  };

  BusyServerWait busy(timing_, WaitSeed(this));
  int32_t status = HttpClient::kRetryTransfer;
  for (uint32_t attempt = 1;; ++attempt) {
    if (attempt > 1) Trace(TRACE_DEBUG, L"Retry #%ld - %s for Code: %ld", attempt, uri.c_str(), status);
    if (attempt > kMaxRangeRequests) {
      if (!IsBusyStatus(status)) status = DM_ERR_NETWORK;
      break;
    }
    if (HttpClient::CheckIsFinished(file_)) {
      Trace(TRACE_DEBUG, L" DataChunkHttpRangeThreadJob::DoRangeJob - End (Pause or Exit called)");
      status = 0;
      break;
    }
    // What is still missing of the range, and of the ranges after it that
    // nobody has yet: less than last time when a transfer broke off, or when
    // the range was shortened or another worker took one of those.
    uint64_t offset;
    uint64_t remaining;
    {
      Basalt::SharedGuard guard(file_->lock);
      const FileStatus::Range* range = OwnRange();
      if (!range) {
        takenBack = true;
        break;
      }
      offset = range->first;
      remaining = range->second + file_->FreeRunFrom(range->first + range->second);
    }
    if (remaining == 0) {
      status = 0;
      break;
    }
    EngineStats::NoteConnection(job_, &client);
    status = client.GetRange(rangeIndex_, offset, remaining, intoStorage, proxy, file_);
    if (takenBack || writeFailed) break;
    if (IsBusyStatus(status)) {
      file_->NoteBusyAnswer();
      EngineStats::NoteBusy(job_);
      uint32_t waitMs = 0;
      if (!busy.Next(client.RetryAfterSeconds(), waitMs)) break;
      Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoRangeJob - server busy (%ld) for %s, asking again in %lu ms",
            status, uri.c_str(), waitMs);
      if (!WaitUnlessStopped(file_, waitMs)) {
        status = 0;
        break;
      }
      continue;
    }
    if (status != HttpClient::kRetryTransfer && status != kNotFound) break;
    EngineStats::NoteRetry(job_);
  }

  const bool replaced = status == HttpClient::kFileReplaced;
  const bool ignored = !SettleRange(replaced);
  storage_.Close();
  if (ignored) {
    Trace(TRACE_ERROR, L"Ignoring Range offset %ld for %s as the file has been reset", rangeIndex_, uri.c_str());
    return;
  }
  if (!file_->Serialize()) file_->RecordError(DM_ERR_DISK_SPACE);
  if (writeFailed) {
    Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoRangeJob - cannot write to %s", storagePath_.c_str());
    file_->RecordError(DM_ERR_DISK_SPACE);
  } else if (status != 0 && status != HttpClient::kStopped && !replaced) {
    const int32_t code = ErrorFor(status);
    if (code != DM_ERR_OK) file_->RecordError(code);
  }
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::DoRangeJob - End");
}

void DataChunkHttpRangeThreadJob::DoWholeJob() {
  Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoWholeJob");
  whole_ = true;
  {
    Basalt::SharedGuard guard(file_->lock);
    uri_ = file_->Uri;
    storagePath_ = file_->GetStorageFilePath();
    job_ = file_->JobName;
  }
  const ProxySettings::Data proxy = ProxySettings::Global().Copy();
  HttpClient& client = Client();
  client.SetUrl(uri_);
  EngineStats::NoteConnection(job_, &client);

  Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoWholeJob() - writing file for %s", uri_.c_str());
  if (!RetryFile(storagePath_).Open(storage_, kStorageOpenFlags)) {
    // Back to the size check, which makes the storage file again; left as it
    // was, the file would count as being fetched for ever.
    Basalt::ExclusiveGuard guard(file_->lock);
    file_->RecordErrorLocked(DM_ERR_DISK_SPACE);
    file_->ResetSizeCheck();
    Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::DoWholeJob - End");
    return;
  }
  EngineFiles::GrantAccess(storagePath_);
  BusyServerWait busy(timing_, WaitSeed(this));
  int32_t result = 0;
  for (uint32_t attempt = 1;; ++attempt) {
    // A busy answer wrote nothing: the next attempt starts where this one did.
    result = client.GetToFile(storage_, proxy, file_);
    if (!IsBusyStatus(result) || attempt >= kMaxRangeRequests) break;
    file_->NoteBusyAnswer();
    EngineStats::NoteBusy(job_);
    uint32_t waitMs = 0;
    if (!busy.Next(client.RetryAfterSeconds(), waitMs)) break;
    Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoWholeJob - server busy (%ld) for %s, asking again in %lu ms",
          result, uri_.c_str(), waitMs);
    if (!WaitUnlessStopped(file_, waitMs)) {
      result = HttpClient::kStopped;
      break;
    }
  }
  // The storage file holds exactly what arrived: an empty file stays empty,
  // not the placeholder byte it was made with.
  if (result == 0 && !storage_.SetLength(storage_.Position())) {
    Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoWholeJob - cannot cut %s to its length", storagePath_.c_str());
    Basalt::ExclusiveGuard guard(file_->lock);
    file_->RecordErrorLocked(DM_ERR_DISK_SPACE);
    file_->ResetData();
    file_->ResetSizeCheck();
    file_->State = FileStatus::SizeCheck;  // Done does not go back through the state table
  }
  if (!file_->Serialize()) file_->RecordError(DM_ERR_DISK_SPACE);
  if (result != 0 && result != HttpClient::kStopped) {
    const int32_t code = result == HttpClient::kEncodedBody ? DM_ERR_SERVER_NOT_AVAIL : HttpClient::TranslateError(result);
    if (code != DM_ERR_OK) {
      Basalt::ExclusiveGuard guard(file_->lock);
      file_->RecordErrorLocked(code);
      file_->ResetSizeCheck();
    }
  } else if (result == HttpClient::kStopped) {
    DropWholeFile();
  }
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::DoWholeJob - End");
  storage_.Close();
}
