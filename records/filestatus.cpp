/*
 * Implements the record's arithmetic and bookkeeping: whole percents, the state table and the
 * pause mapping, byte counters kept in step between a FileStatus and its job's StatusReport,
 * checkpoint timing, lookups over the range masks, and the state file's text with its validator
 * encoding. Every byte change goes first to the record's own fields and then to the report under
 * the report's lock, so both move by the same amount. NoteStored says when a checkpoint is due and
 * NoteSaving starts the count again. StateFileText records durable bytes, not BytesComplete, so a
 * restart resumes only from data the ranges say is stored.
 */
#include "records/filestatus.h"

#include <cmath>
#include <limits>

#include "foundation/trace.h"
#include "records/statusreport.h"

int32_t ComputePercent(uint64_t complete, uint64_t total) {
  if (total == 0) return 0;
  if (complete == total) return 100;
  // Integer arithmetic: a double quotient times 100 rounds 29/100 down to 28.
  const uint64_t whole = complete / total;
  const uint64_t rest = complete % total;
  constexpr uint64_t kMaxPercent = std::numeric_limits<int32_t>::max();
  // From a quotient of 21474836 on, whole * 100 would pass the int32 range, so the result stops at
  // INT32_MAX.
  if (whole >= kMaxPercent / 100) return static_cast<int32_t>(kMaxPercent);
  uint64_t fraction;
  if (rest <= std::numeric_limits<uint64_t>::max() / 100) {
    fraction = rest * 100 / total;
  } else {
    // Only for totals beyond 10^17 bytes.
    fraction = static_cast<uint64_t>(std::floor(static_cast<double>(rest) / static_cast<double>(total) * 100.0));
    // Double rounding could reach 100, which would count one whole twice.
    if (fraction > 99) fraction = 99;
  }
  return static_cast<int32_t>(whole * 100 + fraction);
}

std::wstring EncodeSpaces(std::wstring text) {
  for (wchar_t& c : text)
    if (c == L' ') c = L'*';
  return text;
}

std::wstring DecodeSpaces(std::wstring text) {
  for (wchar_t& c : text)
    if (c == L'*') c = L' ';
  return text;
}

namespace {

// Rows: current state; columns: event.
constexpr uint32_t kStateTable[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7},  // SizeCheck
    {0, 1, 2, 3, 4, 5, 6, 7},  // GetRanges
    {0, 1, 2, 3, 4, 5, 6, 7},  // GetWhole
    {3, 3, 3, 7, 7, 7, 7, 7},  // Done
    {0, 5, 6, 7, 4, 5, 6, 7},  // PausedSizeCheck
    {4, 1, 6, 7, 4, 5, 6, 7},  // PausedGetRanges
    {4, 5, 2, 7, 4, 5, 6, 7},  // PausedGetWhole
    {7, 7, 7, 7, 7, 7, 7, 7},  // PausedDone
};

}  // namespace

// Out-of-range inputs keep the state; e.g. PausedGetRanges (5) with event 0 gives 4, Done (3) with
// event 4 gives 7.
uint32_t NextFileState(uint32_t state, uint32_t event) {
  if (state > 7 || event > 7) return state;
  return kStateTable[state][event];
}

// Running states 0-3 gain 4, e.g. GetWhole 2 becomes 6; paused states stay as they are.
uint32_t PausedState(uint32_t state) { return state <= FileStatus::Done ? state + 4 : state; }

uint32_t ResumedState(uint32_t state) {
  return (state >= FileStatus::PausedSizeCheck && state <= FileStatus::PausedDone) ? state - 4 : state;
}

FileStatus::FileStatus(const std::wstring& uri, const std::wstring& targetPath, const std::wstring& jobName,
                       const std::wstring& stateFilePath, uint64_t bytesTotal, uint64_t bytesComplete)
    : Uri(uri),
      TargetPath(targetPath),
      JobName(jobName),
      StateFilePath(stateFilePath),
      BytesTotal(bytesTotal),
      BytesComplete(bytesComplete),
      PercentComplete(ComputePercent(bytesComplete, bytesTotal)) {}

// The checkpoint fields (UnsavedBytes, LastSaveTick, SaveRequested) and stateFileDeleted are not
// copied and start at their defaults; the atomics are copied by load.
FileStatus::FileStatus(const FileStatus& other)
    : Uri(other.Uri),
      TargetPath(other.TargetPath),
      JobName(other.JobName),
      StateFilePath(other.StateFilePath),
      BytesTotal(other.BytesTotal),
      BytesComplete(other.BytesComplete),
      PercentComplete(ComputePercent(other.BytesComplete, other.BytesTotal)),
      Restored(other.Restored),
      State(other.State),
      Ranges(other.Ranges),
      CompletedRanges(other.CompletedRanges),
      PendingRanges(other.PendingRanges),
      SizeRequestQueued(other.SizeRequestQueued),
      AllRanges(other.AllRanges),
      ExpectedSize(other.ExpectedSize),
      Report(other.Report),
      Validator(other.Validator),
      Roots(other.Roots),
      Generation(other.Generation),
      ActiveJobs(other.ActiveJobs.load()),
      RangeCheckFailCount(other.RangeCheckFailCount.load()) {}

void FileStatus::ResetSizeCheck() {
  Trace(TRACE_DEBUG, L"FileStatus::ResetSizeCheck() %s for %s", StateFilePath.c_str(), Uri.c_str());
  PendingRanges = 0;
  SizeRequestQueued = 0;
  // The state is used as event 0: running states other than Done go to SizeCheck, PausedGetRanges
  // and PausedGetWhole to PausedSizeCheck, Done and PausedDone stay.
  ChangeState(SizeCheck);
}

void FileStatus::ResetData() {
  Trace(TRACE_ERROR, L"FileStatus::ResetData() %s for %s", StateFilePath.c_str(), Uri.c_str());
  // Runs while the ranges still exist; only the complete bytes come off the file and the report,
  // BytesTotal stays.
  TakeBackReceived(BytesComplete, false);
  CompletedRanges = 0;
  PendingRanges = 0;
  SizeRequestQueued = 0;
  Ranges.clear();
  // BytesComplete is now 0, so the percent is 0.
  PercentComplete = ComputePercent(BytesComplete, BytesTotal);
  ++Generation;
  UnsavedBytes = 0;
  SaveRequested = false;
  // Lets Serialize write again after DeleteStateFile.
  stateFileDeleted = false;
}

void FileStatus::ChangeState(uint32_t event) { State = NextFileState(State, event); }

void FileStatus::RecordError(int32_t code) {
  Basalt::SharedGuard guard(lock);
  RecordErrorLocked(code);
}

// Without a report the code is dropped.
void FileStatus::RecordErrorLocked(int32_t code) const {
  if (Report) Report->SetError(code);
}

void FileStatus::NoteBusyAnswer() {
  Basalt::SharedGuard guard(lock);
  if (!Report) return;
  // File lock first, then the report's, the order every method here keeps.
  Basalt::ExclusiveGuard reportGuard(Report->lock);
  ++Report->BusyAnswers;
}

namespace {

// `value` less `amount`, stopping at zero; `amount` becomes what was taken.
uint64_t TakeAtMost(uint64_t value, uint64_t& amount) {
  // E.g. value 10, amount 15: amount becomes 10 and 0 is returned.
  if (amount > value) amount = value;
  return value - amount;
}

}  // namespace

void FileStatus::AddReceived(uint64_t bytes, bool growTotal) {
  BytesComplete += bytes;
  if (growTotal) BytesTotal += bytes;
  if (!Report) return;
  // Arriving data clears any earlier error on the job.
  Report->SetError(DM_ERR_OK);
  Basalt::ExclusiveGuard guard(Report->lock);
  Report->BytesComplete += bytes;
  if (growTotal) Report->BytesTotal += bytes;
}

// The report's difference is taken before BytesTotal is overwritten; the order matters.
void FileStatus::SetTotal(uint64_t size) {
  if (Report) {
    Basalt::ExclusiveGuard guard(Report->lock);
    Report->BytesTotal += size - BytesTotal;  // modulo 2^64: a smaller size takes the difference off
  }
  BytesTotal = size;
}

void FileStatus::TakeBackReceived(uint64_t bytes, bool shrinkTotal) {
  uint64_t complete = bytes;
  uint64_t total = shrinkTotal ? bytes : 0;
  BytesComplete = TakeAtMost(BytesComplete, complete);
  BytesTotal = TakeAtMost(BytesTotal, total);
  if (!Report) return;
  Basalt::ExclusiveGuard guard(Report->lock);
  Report->BytesComplete = TakeAtMost(Report->BytesComplete, complete);
  Report->BytesTotal = TakeAtMost(Report->BytesTotal, total);
}

void FileStatus::SetExpectedSize(int64_t size) {
  ExpectedSize = size;
  // Unlike SetTotal, the report's total is left alone.
  BytesTotal = static_cast<uint64_t>(size);
}

namespace {

// What the unfinished ranges still lack.
uint64_t MissingBytes(const FileStatus& file) {
  // Pending ranges count as missing: their bytes are not yet complete.
  uint64_t missing = 0;
  for (size_t i = 0; i < file.Ranges.size(); ++i) {
    const uint32_t bit = 1u << (i % kMaxRanges);
    if ((file.AllRanges & bit) && !(file.CompletedRanges & bit)) missing += file.Ranges[i].second;
  }
  return missing;
}

}  // namespace

// total / 512 within 256 KiB and 16 MiB; e.g. 1 GiB gives 2 MiB, 100 MiB gives 256 KiB, 16 GiB
// gives 16 MiB.
uint64_t CheckpointBytes(uint64_t total) {
  const uint64_t share = total / kCheckpointShare;
  return share < kCheckpointMinBytes ? kCheckpointMinBytes : share > kCheckpointMaxBytes ? kCheckpointMaxBytes : share;
}

bool FileStatus::NoteStored(uint64_t bytes, uint32_t now) {
  UnsavedBytes += bytes;
  // SaveRequested stays set until NoteSaving, so only the first caller after a checkpoint falls
  // due is told.
  if (SaveRequested || UnsavedBytes == 0) return false;
  // Unsigned subtraction still gives the elapsed time when the tick count wraps.
  const uint32_t since = now - LastSaveTick;
  if (since < kCheckpointQuickestMs) return false;
  // E.g. a 100 MiB file: 300 KiB after 60 ms is due; 100 KiB becomes due only at 1000 ms.
  if (UnsavedBytes < CheckpointBytes(BytesTotal) && since < kCheckpointMs) return false;
  SaveRequested = true;
  return true;
}

void FileStatus::NoteSaving(uint32_t now) {
  UnsavedBytes = 0;
  LastSaveTick = now;
  SaveRequested = false;
}

uint32_t FileStatus::FreeRangeAt(uint64_t offset) const {
  // Only the first 32 ranges have a bit in the masks.
  const size_t count = Ranges.size() < kMaxRanges ? Ranges.size() : kMaxRanges;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t bit = 1u << i;
    if ((AllRanges & bit) && !(CompletedRanges & bit) && !(PendingRanges & bit) && Ranges[i].first == offset &&
        Ranges[i].second != 0)
      return i;
  }
  return kMaxRanges;
}

// E.g. free ranges (0,100) and (100,50) from offset 0 give 150; FreeRangeAt skips empty ranges, so
// offset always advances.
uint64_t FileStatus::FreeRunFrom(uint64_t offset) const {
  uint64_t bytes = 0;
  // Each step moves past a range, so at most every range is visited once.
  for (size_t steps = 0; steps < kMaxRanges; ++steps) {
    const uint32_t next = FreeRangeAt(offset);
    if (next == kMaxRanges) break;
    bytes += Ranges[next].second;
    offset += Ranges[next].second;
  }
  return bytes;
}

// E.g. total 1000, complete 400, unfinished ranges lacking 600: true.
bool FileStatus::CheckRanges() const { return BytesTotal - BytesComplete == MissingBytes(*this); }

uint64_t FileStatus::DurableBytesComplete() const {
  if (AllRanges == 0) return BytesComplete;  // a whole-file transfer starts again anyway
  const uint64_t missing = MissingBytes(*this);
  // E.g. total 1000, ranges lacking 700: 300, even if BytesComplete already counts 100 more in
  // flight.
  return missing <= BytesTotal ? BytesTotal - missing : BytesComplete;
}

// Lines in order: job, Uri, target, total, durable bytes, range count, each offset and size,
// completed mask, all mask, validator.
std::wstring FileStatus::StateFileText() const {
  std::wstring text;
  auto line = [&text](const std::wstring& value) {
    text += value;
    text += L"\r\n";
  };
  line(EncodeSpaces(JobName));
  line(Uri);
  line(EncodeSpaces(TargetPath));
  line(std::to_wstring(BytesTotal));
  line(std::to_wstring(DurableBytesComplete()));
  line(std::to_wstring(Ranges.size()));
  for (const Range& range : Ranges) {
    line(std::to_wstring(range.first));
    line(std::to_wstring(range.second));
  }
  line(std::to_wstring(CompletedRanges));
  line(std::to_wstring(AllRanges));
  // After the values every reader has always read, so older files (without
  // it) load as they did; readers skip what they do not know.
  line(kStateFileValidatorTag + EncodeValidator(Validator));
  return text;
}

namespace {

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

}  // namespace

// Blanks up to '~' pass; an empty validator passes too.
bool IsUsableValidator(const std::wstring& validator) {
  for (wchar_t c : validator)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::wstring EncodeValidator(const std::wstring& validator) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring text;
  for (wchar_t c : validator) {
    // Everything else, blank and '%' included, becomes %XX of the character's low byte; e.g. a
    // blank becomes %20 and '%' becomes %25.
    if (c > 0x20 && c < 0x7F && c != L'%') {
      text += c;
    } else {
      const unsigned value = static_cast<unsigned>(c) & 0xFF;
      text += L'%';
      text += kHex[value >> 4];
      text += kHex[value & 0xF];
    }
  }
  return text;
}

std::wstring DecodeValidator(const std::wstring& text) {
  std::wstring validator;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'%') {
      validator += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    // A '%' not followed by two hex digits makes the whole text unusable.
    if (high < 0 || low < 0) return {};
    validator += static_cast<wchar_t>(high * 16 + low);
    i += 2;
  }
  // A decoded control character, e.g. from %0A, also gives empty.
  return IsUsableValidator(validator) ? validator : std::wstring();
}

void FileStatus::IncrementRangeCheckFailCount() {
  const int32_t count = ++RangeCheckFailCount;
  Trace(TRACE_DEBUG, L"RangeCheckFailCount incremented to %ld", count);
}

void FileStatus::ResetRangeCheckFailCount() {
  RangeCheckFailCount.exchange(0);
  Trace(TRACE_DEBUG, L"RangeCheckFailCount reset to 0");
}

bool FileStatus::RangeCheckFailCountExceeded() const {
  const int32_t count = RangeCheckFailCount.load();
  Trace(TRACE_DEBUG, L"RangeCheckFailCount value is at %ld", count);
  // Exceeded from the second failure on.
  return count > 1;
}
