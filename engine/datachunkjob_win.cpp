#include "engine/datachunkjob.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "engine/enginefiles_win.h"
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

// Requests for one range before it is given up with a network error.
constexpr uint32_t kMaxRangeRequests = 10;
constexpr int32_t kNotFound = 404;

// A zero-filled buffer for a whole range, or null when it cannot be had (a
// range larger than the address space, or memory short).
std::unique_ptr<uint8_t[]> AllocateRangeBuffer(uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) return nullptr;
  try {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(size)]());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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
  const ActiveJobScope active(*file_);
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

void DataChunkHttpRangeThreadJob::DoRangeJob() {
  const uint32_t bit = 1u << (rangeIndex_ % 32);
  std::wstring uri;
  uint64_t offset = 0;
  uint64_t remaining = 0;
  {
    Basalt::SharedGuard guard(file_->lock);
    uri = file_->Uri;
    if (rangeIndex_ >= file_->Ranges.size()) {
      Trace(TRACE_ERROR, L"Ignoring Range offset %ld for %s as the file has been reset", rangeIndex_, uri.c_str());
      return;
    }
    offset = file_->Ranges[rangeIndex_].first;
    remaining = file_->Ranges[rangeIndex_].second;
    Trace(TRACE_DEBUG, L"Downloading Range %ld - Offset: %I64x, Size: %I64x for %s", rangeIndex_, offset, remaining,
          uri.c_str());
  }
  const ProxySettings::Data proxy = ProxySettings::Global().Copy();
  HttpClient client;
  client.SetUrl(uri);

  const uint64_t startOffset = offset;
  const uint64_t startSize = remaining;
  std::unique_ptr<uint8_t[]> buffer = AllocateRangeBuffer(startSize);
  if (!buffer) {
    // A size no buffer can hold (a hostile or absurd answer): this file cannot
    // be fetched by ranges. The range goes back to the pool of work.
    Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoRangeJob - cannot allocate %I64u bytes for range %ld of %s",
          startSize, rangeIndex_, uri.c_str());
    Basalt::ExclusiveGuard guard(file_->lock);
    file_->PendingRanges &= ~bit;
    file_->RecordErrorLocked(DM_ERR_GENERAL);
    return;
  }

  // The range is gathered in memory and stored once its transfer ends.
  const HttpClient::RangeSink intoBuffer = [&](const uint8_t* data, uint32_t size) -> int64_t {
    if (size > remaining) return -1;
    std::memcpy(buffer.get() + (startSize - remaining), data, size);
    return size;
  };

  int32_t status = HttpClient::kRetryTransfer;
  uint32_t attempt = 0;
  while (status == HttpClient::kRetryTransfer || status == kNotFound) {
    ++attempt;
    if (attempt > 1) Trace(TRACE_DEBUG, L"Retry #%ld - %s for Code: %ld", attempt, uri.c_str(), status);
    if (attempt > kMaxRangeRequests) {
      status = DM_ERR_NETWORK;
      break;
    }
    if (HttpClient::CheckIsFinished(file_)) {
      Trace(TRACE_DEBUG, L" DataChunkHttpRangeThreadJob::DoRangeJob - End (Pause or Exit called)");
      status = 0;
      break;
    }
    status = client.GetRange(rangeIndex_, offset, remaining, intoBuffer, proxy, file_);
  }

  try {
    if (!UpdateStatus(offset, remaining, buffer.get(), startSize, startOffset)) file_->RecordError(DM_ERR_DISK_SPACE);
    if (!file_->Serialize()) file_->RecordError(DM_ERR_DISK_SPACE);
    if (status != 0 && status != HttpClient::kStopped) {
      int32_t code = StatusReport::CheckINETError(status);
      if (code == DM_ERR_OK) code = HttpClient::TranslateError(status);
      if (code != DM_ERR_OK) file_->RecordError(code);
    }
  } catch (const Basalt::BaseException&) {
    Trace(TRACE_ERROR, L"Ignoring Range offset %ld for %s as the file has been reset", rangeIndex_, uri.c_str());
  }
  buffer.reset();
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::DoRangeJob - End");
}

bool DataChunkHttpRangeThreadJob::UpdateStatus(uint64_t offset, uint64_t remaining, const uint8_t* buffer,
                                               uint64_t startSize, uint64_t startOffset) {
  Basalt::ExclusiveGuard guard(file_->lock);
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::UpdateStatus");
  if (file_->Ranges.empty() || rangeIndex_ >= file_->Ranges.size()) {
    BASALT_THROW(0, L"Reset Detected Ignore Updates");
  }
  const uint32_t bit = 1u << (rangeIndex_ % 32);
  if (!(file_->PendingRanges & bit)) BASALT_THROW(0, L"Reset Detected Ignore Updates");
  Trace(TRACE_DEBUG, L"Resetting Pending Range offset %ld for %s", rangeIndex_, file_->Uri.c_str());
  file_->PendingRanges &= ~bit;

  const uint64_t received = startSize - remaining;
  const std::wstring storagePath = file_->GetStorageFilePath();
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::UpdateStatus() - writing file for %s", file_->Uri.c_str());
  bool result = true;
  Basalt::CFile storage;
  if (RetryFile(storagePath).Open(storage, kStorageOpenFlags)) {
    EngineFiles::GrantAccess(storagePath);
    // Flushed before the record moves: the state file written after this
    // must not claim bytes a power cut could still take away.
    result = storage.Seek(static_cast<int64_t>(startOffset), FILE_BEGIN) &&
             (received == 0 || storage.Write(buffer, static_cast<uint32_t>(received))) && storage.Flush();
    if (result) {
      // The range's record moves only once its bytes are in the file, so the
      // state file never claims data the storage file lacks.
      if (remaining != 0) {
        Trace(TRACE_DEBUG, L"Updating Range offset %ld, Offset: %I64x, Size: %I64x for %s", rangeIndex_, offset,
              remaining, file_->Uri.c_str());
        file_->Ranges[rangeIndex_] = FileStatus::Range(offset, remaining);
      } else {
        Trace(TRACE_DEBUG, L"Finished Range offset %ld for %s", rangeIndex_, file_->Uri.c_str());
        file_->CompletedRanges |= bit;
      }
    } else {
      // Nothing of this transfer counts: the range stays as it was and its
      // bytes come off the counts, to be fetched again.
      Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::UpdateStatus() - failed to write %I64u bytes at %I64u to %s",
            received, startOffset, storagePath.c_str());
      file_->TakeBackReceived(received, false);
    }
  } else {
    file_->ResetData();
    file_->ChangeState(FileStatus::SizeCheck);
    Trace(TRACE_ERROR, L"Storage files have been deleted - General Error");
    file_->RecordErrorLocked(DM_ERR_STORAGE_FILE);
  }
  if (result && file_->CompletedRanges == file_->AllRanges) file_->ChangeState(FileStatus::Done);
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::UpdateStatus - end");
  storage.Close();
  return result;
}

void DataChunkHttpRangeThreadJob::DoWholeJob() {
  Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoWholeJob");
  std::wstring uri;
  std::wstring storagePath;
  {
    Basalt::SharedGuard guard(file_->lock);
    uri = file_->Uri;
    storagePath = file_->GetStorageFilePath();
  }
  const ProxySettings::Data proxy = ProxySettings::Global().Copy();
  HttpClient client;
  client.SetUrl(uri);

  Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoWholeJob() - writing file for %s", uri.c_str());
  Basalt::CFile storage;
  if (!RetryFile(storagePath).Open(storage, kStorageOpenFlags)) {
    // Back to the size check, which makes the storage file again; left as it
    // was, the file would count as being fetched for ever.
    Basalt::ExclusiveGuard guard(file_->lock);
    file_->RecordErrorLocked(DM_ERR_DISK_SPACE);
    file_->ResetSizeCheck();
  } else {
    EngineFiles::GrantAccess(storagePath);
    const int32_t result = client.GetToFile(storage, proxy, file_);
    if (!file_->Serialize()) file_->RecordError(DM_ERR_DISK_SPACE);
    if (result != 0 && result != HttpClient::kStopped) {
      const int32_t code = HttpClient::TranslateError(result);
      if (code != DM_ERR_OK) {
        Basalt::ExclusiveGuard guard(file_->lock);
        file_->RecordErrorLocked(code);
        file_->ResetSizeCheck();
      }
    } else if (result == HttpClient::kStopped) {
      storage.Close();
      Basalt::ExclusiveGuard guard(file_->lock);
      Trace(TRACE_ERROR, L"DataChunkHttpRangeThreadJob::DoWholeJob - Pause occurred - deleting file");
      RetryFile(storagePath).Delete();
      file_->ResetSizeCheck();
    }
  }
  Trace(TRACE_DEBUG, L"DataChunkHttpRangeThreadJob::DoWholeJob - End");
  storage.Close();
}
