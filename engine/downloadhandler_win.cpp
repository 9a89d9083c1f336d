#include "engine/downloadhandler.h"

#include <algorithm>
#include <vector>

#include "engine/httprangethreadjob.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace {

// The HTTP workers: as many connections to the server as the engine opens.
constexpr unsigned kMaxWorkers = 5;
// A file's pace is measured over at least this long; before that, a cut is
// worth it only for this much (about what a fast local line has on its way).
constexpr uint32_t kPaceSampleMs = 100;
constexpr uint64_t kUnknownPaceWorth = 8 * 1024 * 1024;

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
      pool_(kMaxWorkers, timing.stopGraceMs, [this] { Wake(); }) {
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

void DownloadHandler::HandOnHeld() { pool_.handOnHeld(timing_.heldBytesMs); }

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
      justSized_.insert(it->second);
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
      paces_.erase(it->second);
      justSized_.erase(it->second);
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
  std::vector<Handout> handouts;
  const StepResult code = TakeDataWork(file, handouts);
  return code == kQueued ? Submit(handouts) : code;
}

DownloadHandler::StepResult DownloadHandler::TakeDataWork(FileStatus* file, std::vector<Handout>& handouts) {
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
  if (pool_.jobsInFlight() + handouts.size() >= kMaxWorkers) {
    Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - Failed to submit job as all threads are busy - retry later");
    return kNoThread;
  }

  Handout handout{nullptr, file, 0, state == FileStatus::GetWhole, uri};
  if (state == FileStatus::GetRanges) {
    uint32_t completeCount = 0;
    uint32_t pendingCount = 0;
    for (uint32_t bit = 1; bit & all; bit <<= 1) {
      if ((bit & completed) && (bit & pending)) {
        Trace(TRACE_ERROR, L"DownloadHandler::GetDataForFile() - processing state error");
      }
      if (bit & completed) {
        ++completeCount;
      } else if (bit & pending) {
        ++pendingCount;
      }
    }
    Basalt::ExclusiveGuard guard(file->lock);
    if (file->State != FileStatus::GetRanges) return kNothingToDo;
    // Ranges handed out in this call whose jobs have not started: their
    // stretches can still be cut without waste.
    uint32_t unstarted = 0;
    for (const Handout& earlier : handouts)
      if (earlier.file == file && !earlier.whole) unstarted |= 1u << earlier.index;
    if (justSized_.count(file)) unstarted |= file->PendingRanges;
    // Until the file's pace is known, anything may already be on its way.
    const double pace = WorkerPace(file);
    const uint64_t worthIt =
        pace < 0 ? kUnknownPaceWorth : std::max<uint64_t>(kMinSplitPiece, static_cast<uint64_t>(pace * kSplitWorthMs));
    handout.index = ChooseFreeRange(*file, unstarted, worthIt);
    Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile(): Complete %ld : Pending %ld : Current Range %ld",
          completeCount, pendingCount, handout.index);
    if (handout.index >= kMaxRanges) {
      Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - All %ld ranges for %s completed or still processing",
            completeCount + pendingCount, uri.c_str());
      if (file->CompletedRanges == file->AllRanges) {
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
      handout.index = SplitLargestRange(file, worthIt);
      if (handout.index >= kMaxRanges) return kNothingToDo;
    }
    // Marked before the job is queued: a job that runs at once must find the
    // mark, and a worker streaming towards this range stops short of it.
    file->PendingRanges |= 1u << handout.index;
  } else {
    Basalt::ExclusiveGuard guard(file->lock);
    if (file->PendingRanges == 1) {
      Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - already processing whole file");
      return kNothingToDo;
    }
    file->PendingRanges = 1;
  }
  handout.job = CreateJob(kDataChunkJob);
  handout.job->SetThreadData(file, handout.index);
  handouts.push_back(handout);
  return kQueued;
}

DownloadHandler::StepResult DownloadHandler::Submit(const std::vector<Handout>& handouts) {
  StepResult code = kQueued;
  for (const Handout& handout : handouts) {
    if (SubmitJob(handout.job)) {
      if (handout.whole) {
        Trace(TRACE_PERFORMANCE, L"DownloadHandler::GetDataForFile() - submitted job for whole file");
      } else {
        Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - submitted job for %s range %ld", handout.uri.c_str(),
              handout.index);
      }
      continue;
    }
    // The pool has destroyed the job: the work goes back to be handed out.
    {
      Basalt::ExclusiveGuard guard(handout.file->lock);
      if (handout.whole) {
        handout.file->PendingRanges = 0;
      } else {
        handout.file->PendingRanges &= ~(1u << handout.index);
      }
    }
    Trace(TRACE_DEBUG, L"DownloadHandler::GetDataForFile() - Failed to submit job as all threads are busy - retry later");
    code = kNoThread;
  }
  return code;
}

uint32_t DownloadHandler::ChooseFreeRange(const FileStatus& file, uint32_t unstarted, uint64_t worthIt) {
  const uint32_t count = file.Ranges.size() < kMaxRanges ? static_cast<uint32_t>(file.Ranges.size()) : kMaxRanges;
  auto rangeEnd = [&](uint32_t i) { return file.Ranges[i].first + file.Ranges[i].second; };
  // A worker's fair share: what the file still lacks over all the workers.
  uint64_t missing = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t bit = 1u << i;
    if ((file.AllRanges & bit) && !(file.CompletedRanges & bit)) missing += file.Ranges[i].second;
  }
  const uint64_t share = missing / kMaxWorkers;

  uint32_t choice = kMaxRanges;
  uint64_t choiceBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (file.FreeRangeAt(file.Ranges[i].first) != i) continue;  // not free
    // Where a stretch of free ranges begins: the range before it (in the
    // file) is done, or is being fetched by a worker that will stream on.
    bool continuesAFreeRange = false;
    bool streamedInto = false;
    bool streamerUnstarted = false;
    uint64_t streamerLeft = 0;  // what the worker streaming in has left before it gets here
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t bit = 1u << j;
      if (j == i || !(file.AllRanges & bit) || rangeEnd(j) != file.Ranges[i].first) continue;
      if (!(file.CompletedRanges & bit) && !(file.PendingRanges & bit) && file.Ranges[j].second != 0) {
        continuesAFreeRange = true;
      } else if (file.PendingRanges & bit) {
        streamedInto = true;
        streamerUnstarted = (unstarted & bit) != 0;
        streamerLeft = file.Ranges[j].second;
      }
    }
    if (continuesAFreeRange) continue;
    // A stretch nobody will reach is taken from its start. Of one a worker
    // streams into, the new worker takes about a fair share from its end
    // (the whole of it when it is smaller), so all end about together.
    uint32_t pick = i;
    const uint64_t stretchEnd = file.Ranges[i].first + file.FreeRunFrom(file.Ranges[i].first);
    if (streamedInto) {
      // The range boundary nearest to a share before the stretch's end.
      uint64_t pickLeft = stretchEnd - file.Ranges[i].first;
      for (uint64_t at = file.Ranges[i].first;;) {
        const uint64_t boundary = rangeEnd(file.FreeRangeAt(at));
        const uint32_t beyond = file.FreeRangeAt(boundary);
        if (beyond == kMaxRanges) break;
        const uint64_t left = stretchEnd - boundary;
        const uint64_t miss = left > share ? left - share : share - left;
        const uint64_t pickMiss = pickLeft > share ? pickLeft - share : share - pickLeft;
        if (miss < pickMiss) {
          pick = beyond;
          pickLeft = left;
        }
        at = boundary;
      }
    }
    const uint64_t bytes = stretchEnd - file.Ranges[pick].first;
    // A worker close to the stretch may have it on its way already.
    if (streamedInto && !streamerUnstarted && (bytes < worthIt || streamerLeft < worthIt)) continue;
    if (choice == kMaxRanges || bytes > choiceBytes) {
      choice = pick;
      choiceBytes = bytes;
    }
  }
  return choice;
}

double DownloadHandler::WorkerPace(const FileStatus* file) {
  // The file's lock is held: its counters can be read directly.
  const uint32_t now = TickCount();
  uint32_t workers = 0;
  for (uint32_t bits = file->PendingRanges & ~file->CompletedRanges; bits; bits &= bits - 1) ++workers;
  Pace& pace = paces_[file];
  const uint32_t elapsed = now - pace.tick;
  if (pace.tick == 0 || file->BytesComplete < pace.bytes) {
    pace = Pace{file->BytesComplete, now, -1};
  } else if (elapsed >= kPaceSampleMs) {
    const double recent = static_cast<double>(file->BytesComplete - pace.bytes) / elapsed;
    pace.perMs = pace.perMs < 0 ? recent : (pace.perMs + recent) / 2;
    pace.bytes = file->BytesComplete;
    pace.tick = now;
  }
  if (pace.perMs < 0) return -1;
  return workers > 1 ? pace.perMs / workers : pace.perMs;
}

uint32_t DownloadHandler::SplitLargestRange(FileStatus* file, uint64_t minimumHalf) {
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
  if (largest == kMaxRanges || file->Ranges[largest].second < 2 * minimumHalf) return kMaxRanges;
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
  // Every idle worker's work is chosen (and marked) before any of it starts,
  // so a worker asking for a stretch of ranges stops where the next one begins.
  std::vector<Handout> handouts;
  StepResult code = kQueued;
  for (auto& entry : dataList_) {
    // As many jobs for the file as it has work and the pool has workers.
    StepResult step;
    while ((step = TakeDataWork(entry.second, handouts)) == kQueued) {
    }
    LogHoldUp(step, kDataHoldUps);
    if (step == kNoThread) {
      code = kNoThread;
      break;
    }
    if (step != kNothingToDo) code = step;
  }
  for (const Handout& handout : handouts) justSized_.erase(handout.file);
  return Submit(handouts) == kNoThread ? kNoThread : code;
}

bool DownloadHandler::DoTasks() {
  Trace(TRACE_DEBUG, L"DownloadHandler::DoTasks()");
  SaveDueFiles();
  // Both moves first: a file just sized is in the data list by the time the
  // lists are looked at, so its ranges go out in this call.
  const bool fetching = CheckCompleteGetData();
  const bool sizing = CheckCompleteVerifySize();
  if (!fetching && !sizing && DataListCount() == 0) {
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
      // A finished file's last job has written its state file already.
      if (!IsDone(entry.second->State)) due.push_back(entry.second);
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
