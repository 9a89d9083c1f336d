#include "engine/downloadhandler.h"

#include <vector>

#include "engine/httprangethreadjob.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace {

// The HTTP workers: as many connections to the server as the engine opens.
constexpr unsigned kMaxWorkers = 5;

// Writes a step's closing log line however the step returns.
class EndLog {
 public:
  EndLog(uint32_t level, const wchar_t* text) : level_(level), text_(text) {}
  ~EndLog() { Trace(level_, L"%s", text_); }

 private:
  uint32_t level_;
  const wchar_t* text_;
};

bool IsDone(uint32_t state) { return state == FileStatus::Done || state == FileStatus::PausedDone; }

// The file's job has an error. The file's lock is held.
bool JobHasError(FileStatus* file) {
  if (!file->Report) return false;
  Basalt::SharedGuard guard(file->Report->lock);
  return file->Report->Error != DM_ERR_OK;
}

}  // namespace

DownloadHandler::DownloadHandler(const EngineTiming& timing)
    : timing_(timing),
      wakeEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      pool_(kMaxWorkers, [this] { Wake(); }) {
  Trace(TRACE_DEBUG, L"DownloadHandler::DownloadHandler()");
  Trace(TRACE_DEBUG, L"DownloadHandler::DownloadHandler() - End");
}

DownloadHandler::~DownloadHandler() {
  Trace(TRACE_DEBUG, L"DownloadHandler::~DownloadHandler()");
  Trace(TRACE_DEBUG, L"DownloadHandler::~DownloadHandler() - End");
}

void DownloadHandler::Initialize() { pool_.start(); }

void DownloadHandler::Shutdown() {
  Trace(TRACE_DEBUG, L"DownloadHandler::Shutdown()");
  Trace(TRACE_DEBUG, L"DownloadHandler::Shutdown() - Stopping threads");
  pool_.shutdown();
  Trace(TRACE_DEBUG, L"DownloadHandler::Shutdown() - threads stopped");
  pool_.waitForIdle();
  Trace(TRACE_DEBUG, L"DownloadHandler::Shutdown() - end");
}

void DownloadHandler::waitForIdle() { pool_.waitForIdle(); }

void DownloadHandler::Wake() { ::SetEvent(wakeEvent_.get()); }

std::wstring DownloadHandler::KeyOf(FileStatus* file) {
  Basalt::SharedGuard guard(file->lock);
  return file->JobName + L"_" + file->Uri;
}

HttpRangeThreadJob* DownloadHandler::CreateJob(HttpRangeJobKind kind) { return CreateHttpRangeJob(kind, timing_); }

bool DownloadHandler::SubmitJob(HttpRangeThreadJob* job) { return pool_.addJob(job); }

void DownloadHandler::AddFileToDownload(FileStatus* file) {
  RemoveFileFromDownload(file);
  const std::wstring key = KeyOf(file);
  {
    Basalt::ExclusiveGuard guard(sizeListLock_);
    sizeList_[key] = file;
  }
  {
    Basalt::ExclusiveGuard guard(file->lock);
    if (!IsDone(file->State)) file->ResetSizeCheck();
  }
  Wake();
}

void DownloadHandler::RemoveFileFromDownload(FileStatus* file) {
  const std::wstring key = KeyOf(file);
  {
    Basalt::ExclusiveGuard guard(sizeListLock_);
    if (sizeList_.erase(key)) return;
  }
  Basalt::ExclusiveGuard guard(dataListLock_);
  dataList_.erase(key);
}

void DownloadHandler::Exit() {
  {
    Basalt::ExclusiveGuard guard(sizeListLock_);
    for (auto& entry : sizeList_) {
      Basalt::ExclusiveGuard fileGuard(entry.second->lock);
      entry.second->ChangeState(FileStatus::Done);
    }
  }
  Basalt::ExclusiveGuard guard(dataListLock_);
  for (auto& entry : dataList_) {
    Basalt::ExclusiveGuard fileGuard(entry.second->lock);
    entry.second->ChangeState(FileStatus::Done);
  }
}

bool DownloadHandler::CheckCompleteVerifySize() {
  Basalt::ExclusiveGuard sizeGuard(sizeListLock_);
  Basalt::ExclusiveGuard dataGuard(dataListLock_);
  for (auto it = sizeList_.begin(); it != sizeList_.end();) {
    uint32_t state;
    {
      Basalt::SharedGuard fileGuard(it->second->lock);
      state = it->second->State;
    }
    if (state == FileStatus::GetRanges || state == FileStatus::GetWhole) {
      dataList_[it->first] = it->second;
      it = sizeList_.erase(it);
    } else {
      ++it;
    }
  }
  return !sizeList_.empty();
}

bool DownloadHandler::CheckCompleteGetData() {
  Basalt::ExclusiveGuard sizeGuard(sizeListLock_);
  Basalt::ExclusiveGuard dataGuard(dataListLock_);
  for (auto it = dataList_.begin(); it != dataList_.end();) {
    uint32_t state;
    {
      Basalt::SharedGuard fileGuard(it->second->lock);
      state = it->second->State;
    }
    if (IsDone(state)) {
      it = dataList_.erase(it);
    } else if (state == FileStatus::SizeCheck) {
      sizeList_[it->first] = it->second;
      it = dataList_.erase(it);
    } else {
      ++it;
    }
  }
  return !dataList_.empty();
}

DownloadHandler::StepResult DownloadHandler::VerifySizeForFile(FileStatus* file) {
  Trace(TRACE_PERFORMANCE, L"DownloadHandler::VerifySizeForFile()");
  EndLog end(TRACE_PERFORMANCE, L"DownloadHandler::VerifySizeForFile() - End");
  {
    Basalt::SharedGuard guard(file->lock);
    if (file->State > FileStatus::Done) return kPaused;
    if (file->SizeRequestQueued || file->State != FileStatus::SizeCheck || file->ActiveJobs.load() != 0) {
      return kNothingToDo;
    }
    if (JobHasError(file)) {
      Trace(TRACE_DEBUG, L"VerifySizeForFile:: Stop processing due to error");
      return kJobError;
    }
  }
  HttpRangeThreadJob* job = CreateJob(kSizeRequestJob);
  job->SetThreadData(file, 0);
  {
    // Marked before queuing: a job that runs at once must find the mark.
    Basalt::ExclusiveGuard guard(file->lock);
    file->SizeRequestQueued = 1;
  }
  if (SubmitJob(job)) {
    Trace(TRACE_PERFORMANCE, L"DownloadHandler::VerifySizeForFile() - Job Submitted");
    return kQueued;
  }
  {
    Basalt::ExclusiveGuard guard(file->lock);
    file->SizeRequestQueued = 0;
  }
  Trace(TRACE_DEBUG, L"DownloadHandler::VerifySizeForFile() - Failed to submit job as all threads are busy - retry later");
  return kNoThread;
}

DownloadHandler::StepResult DownloadHandler::GetDataForFile(FileStatus* file) {
  uint32_t state;
  uint32_t completed;
  uint32_t all;
  uint32_t pending;
  std::wstring uri;
  {
    Basalt::SharedGuard guard(file->lock);
    uri = file->Uri;
  }
  Trace(TRACE_PERFORMANCE, L"DownloadHandler::GetDataForFile() - %s", uri.c_str());
  EndLog end(TRACE_PERFORMANCE, L"DownloadHandler::GetDataForFile() - End");
  {
    Basalt::SharedGuard guard(file->lock);
    state = file->State;
    if (state > FileStatus::Done) return kPaused;
    completed = file->CompletedRanges;
    all = file->AllRanges;
    pending = file->PendingRanges;
    if (state != FileStatus::GetRanges && state != FileStatus::GetWhole) return kNothingToDo;
    // The HTTP client switches a file to a whole-file download (clearing its
    // ranges and the queued mark) in the middle of the size job, which then
    // prepares it: data waits until the size job has cut the file.
    if (file->SizeRequestQueued || (state == FileStatus::GetWhole && file->Ranges.empty())) return kNothingToDo;
    if (JobHasError(file)) {
      Trace(TRACE_DEBUG, L"GetDataResult:: Stop processing due to error");
      return kJobError;
    }
  }

  uint32_t index = 0;
  uint32_t bit = 1;
  bool split = false;  // the range was made, and marked, by splitting
  if (state == FileStatus::GetRanges) {
    uint32_t completeCount = 0;
    uint32_t pendingCount = 0;
    while ((bit & completed & all) || (bit & pending & all)) {
      if ((bit & completed) && (bit & pending)) {
        Trace(TRACE_ERROR, L"DownloadHandler::GetDataForFile() - processing state error");
      }
      if (bit & completed) {
        ++completeCount;
      } else {
        ++pendingCount;
      }
      bit <<= 1;
      ++index;
      ::Sleep(0);
    }
    Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile(): Complete %ld : Pending %ld : Current Range %ld",
          completeCount, pendingCount, index);
    if (!(bit & all)) {
      Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - All %ld ranges for %s completed or still processing",
            index, uri.c_str());
      Basalt::ExclusiveGuard guard(file->lock);
      if (all == completed) {
        if (file->BytesComplete != file->BytesTotal) {
          // Every range done but the bytes do not add up: fetch it again.
          Trace(TRACE_ERROR, L"DownloadHandler::GetDataForFile() - processing state error");
          file->ChangeState(FileStatus::SizeCheck);
          file->ResetData();
        }
        return kNothingToDo;
      }
      // Nothing left to hand out but ranges still arriving: this worker takes
      // the second half of the largest, so no connection idles while one
      // fetches a long tail alone.
      if (file->State != FileStatus::GetRanges) return kNothingToDo;
      if (pool_.jobsInFlight() >= kMaxWorkers) return kNoThread;  // nobody to take the half
      index = SplitLargestRange(file);
      if (index >= kMaxRanges) return kNothingToDo;
      bit = 1u << index;
      split = true;
    }
  } else if (pending == 1) {
    Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - already processing whole file");
    return kNothingToDo;
  }

  HttpRangeThreadJob* job = CreateJob(kDataChunkJob);
  job->SetThreadData(file, index);
  if (!split) {
    // Marked before queuing: a job that runs at once must find the mark.
    Basalt::ExclusiveGuard guard(file->lock);
    if (state == FileStatus::GetRanges) {
      file->PendingRanges |= bit;
    } else {
      file->PendingRanges = 1;
    }
  }
  if (SubmitJob(job)) {
    if (state == FileStatus::GetRanges) {
      Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - submitted job for %s range %ld", uri.c_str(), index);
    } else {
      Trace(TRACE_PERFORMANCE, L"DownloadHandler::GetDataForFile() - submitted job for whole file");
    }
    return kQueued;
  }
  {
    Basalt::ExclusiveGuard guard(file->lock);
    if (state == FileStatus::GetRanges) {
      file->PendingRanges &= ~bit;
    } else {
      file->PendingRanges = 0;
    }
  }
  Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - Failed to submit job as all threads are busy - retry later");
  return kNoThread;
}

uint32_t DownloadHandler::SplitLargestRange(FileStatus* file) {
  const size_t slots = file->Ranges.size() < kMaxRanges ? file->Ranges.size() : kMaxRanges;
  uint32_t largest = kMaxRanges;
  uint32_t reusable = kMaxRanges;
  for (uint32_t i = 0; i < slots; ++i) {
    const uint32_t bit = 1u << i;
    if (!(file->AllRanges & bit)) continue;
    if (file->CompletedRanges & bit) {
      if (reusable == kMaxRanges) reusable = i;
    } else if ((file->PendingRanges & bit) &&
               (largest == kMaxRanges || file->Ranges[i].second > file->Ranges[largest].second)) {
      largest = i;
    }
  }
  if (largest == kMaxRanges || file->Ranges[largest].second < 2 * kMinSplitPiece) return kMaxRanges;
  // A finished range's slot is free for the new one; else one more slot.
  uint32_t slot = reusable;
  if (slot == kMaxRanges) {
    if (file->Ranges.size() >= kMaxRanges) return kMaxRanges;
    slot = static_cast<uint32_t>(file->Ranges.size());
    file->Ranges.emplace_back(0, 0);
  }
  FileStatus::Range& range = file->Ranges[largest];
  const uint64_t end = range.first + range.second;
  const uint64_t half = range.second / 2;
  range.second -= half;  // the worker on it stops there
  file->Ranges[slot] = FileStatus::Range(end - half, half);
  const uint32_t bit = 1u << slot;
  file->AllRanges |= bit;
  file->CompletedRanges &= ~bit;
  file->PendingRanges |= bit;
  Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - range %ld of %s split at %I64u: its end is range %ld",
        largest, file->Uri.c_str(), end - half, slot);
  return slot;
}

namespace {

// What a step that holds up (part of) a scheduling call logs, in the words of
// the list it came from.
struct HoldUpTexts {
  const wchar_t* error;
  const wchar_t* paused;
  const wchar_t* noThread;
};
const HoldUpTexts kSizeHoldUps = {L"VerifySizeForFile:: Exiting due to error",
                                  L"VerifySizeForFile:: Exiting due to PAUSE state",
                                  L"VerifySizeForFile:: No thread available"};
const HoldUpTexts kDataHoldUps = {L"GetDataResult:: Exiting due to error", L"GetDataResult:: Exiting due to PAUSE state",
                                  L"GetDataResult:: No thread available"};

// Logs why a file's step held up; a paused or failed job holds up only its
// own files, a full pool the whole call.
void LogHoldUp(DownloadHandler::StepResult step, const HoldUpTexts& texts) {
  switch (step) {
    case DownloadHandler::kJobError: Trace(TRACE_DEBUG, L"%s", texts.error); break;
    case DownloadHandler::kPaused: Trace(TRACE_DEBUG, L"%s", texts.paused); break;
    case DownloadHandler::kNoThread: Trace(TRACE_DEBUG, L"%s", texts.noThread); break;
    default: break;
  }
}

}  // namespace

DownloadHandler::StepResult DownloadHandler::VerifySizeTasks() {
  Basalt::SharedGuard guard(sizeListLock_);
  StepResult code = kQueued;
  for (auto& entry : sizeList_) {
    const StepResult step = VerifySizeForFile(entry.second);
    LogHoldUp(step, kSizeHoldUps);
    if (step == kNoThread) return kNoThread;
    if (step != kNothingToDo) code = step;
  }
  return code;
}

DownloadHandler::StepResult DownloadHandler::GetDataTasks() {
  CheckCompleteVerifySize();
  Basalt::SharedGuard guard(dataListLock_);
  StepResult code = kQueued;
  for (auto& entry : dataList_) {
    // As many jobs for the file as it has work and the pool has workers.
    StepResult step;
    while ((step = GetDataForFile(entry.second)) == kQueued) {
    }
    LogHoldUp(step, kDataHoldUps);
    if (step == kNoThread) return kNoThread;
    if (step != kNothingToDo) code = step;
  }
  return code;
}

bool DownloadHandler::DoTasks() {
  Trace(TRACE_DEBUG, L"DownloadHandler::DoTasks()");
  SaveDueFiles();
  if (!CheckCompleteGetData() && !CheckCompleteVerifySize()) {
    Trace(TRACE_DEBUG, L"DownloadHandler::DoTasks() - nothing to process - End");
    return false;
  }
  // Sizes first, so a file waiting for its size is not held up by another's
  // ranges; then every worker still idle gets data to fetch.
  if (VerifySizeTasks() != kNoThread) GetDataTasks();
  Trace(TRACE_DEBUG, L"DownloadHandler::DoTasks() - End");
  return true;
}

void DownloadHandler::SaveDueFiles() {
  std::vector<FileStatus*> due;
  {
    Basalt::SharedGuard guard(dataListLock_);
    const uint32_t now = TickCount();
    for (auto& entry : dataList_) {
      Basalt::ExclusiveGuard fileGuard(entry.second->lock);
      if (!entry.second->SaveRequested) continue;
      entry.second->NoteSaving(now);
      due.push_back(entry.second);
    }
  }
  // Outside the list lock: the write flushes the storage file first.
  for (FileStatus* file : due) {
    if (!file->Serialize()) file->RecordError(DM_ERR_DISK_SPACE);
  }
}

size_t DownloadHandler::SizeListCount() {
  Basalt::SharedGuard guard(sizeListLock_);
  return sizeList_.size();
}

size_t DownloadHandler::DataListCount() {
  Basalt::SharedGuard guard(dataListLock_);
  return dataList_.size();
}

int DownloadHandler::ListOf(FileStatus* file) {
  const std::wstring key = KeyOf(file);
  {
    Basalt::SharedGuard guard(sizeListLock_);
    if (sizeList_.count(key)) return 1;
  }
  Basalt::SharedGuard guard(dataListLock_);
  return dataList_.count(key) ? 2 : 0;
}
