// The engine's record of one file being downloaded, its state machine and its
// state file (the on-disk mirror that lets a download resume after a restart).
//
// Shared between threads: the HTTP pool workers, the download thread and the
// status thread read and change one FileStatus. Fields are guarded by `lock`
// (shared to look, exclusive to change) except the two interlocked counters.
// Lock order: the record's lock before its report's lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/exception.h"
#include "foundation/rwlock.h"

class StatusReport;

namespace Basalt {
class CFile;
}

// Open flags the engine passes to Basalt::CFile (same encoding as
// Basalt::CFileFlags: bits 0-1 access, 0x1000 create, 0x2000 keep existing,
// 0x4000 only where nothing stands; 0x80 no inheritance and 0x10 are
// accepted and have no effect).
constexpr uint32_t kStorageCreateFlags = 0x5001;    // write, create where nothing stands (PathGuard::Clear first)
constexpr uint32_t kStorageOpenFlags = 0x0001;      // write, must exist
constexpr uint32_t kRunMarkerCreateFlags = 0x1010;  // create anew
constexpr uint32_t kRunMarkerOpenFlags = 0x0000;    // read, must exist

// A file has at most this many ranges: one bit each in the range masks.
constexpr uint32_t kMaxRanges = 32;

// Whole percent of complete/total: 0 for a total of 0, 100 when equal,
// otherwise rounded down (above 100 when complete exceeds total).
int32_t ComputePercent(uint64_t complete, uint64_t total);

// The state file stores names as blank-free tokens.
std::wstring EncodeSpaces(std::wstring text);  // ' ' -> '*'
std::wstring DecodeSpaces(std::wstring text);  // '*' -> ' '

class FileStatus {
 public:
  enum FileState : uint32_t {
    SizeCheck = 0,  // the size must be (re)learnt by a size request job
    GetRanges = 1,  // size known; download range by range
    GetWhole = 2,   // download the whole file in one request
    Done = 3,       // no more work (complete, or stopped)
    PausedSizeCheck = 4,
    PausedGetRanges = 5,
    PausedGetWhole = 6,
    PausedDone = 7,
  };

  // (offset, remaining size): the range starts at offset and still lacks
  // that many bytes.
  using Range = std::pair<uint64_t, uint64_t>;

  FileStatus(const std::wstring& uri, const std::wstring& targetPath, const std::wstring& jobName,
             const std::wstring& stateFilePath, uint64_t bytesTotal, uint64_t bytesComplete);
  // Copies every field under a fresh lock and recomputes PercentComplete.
  // The caller holds `other.lock` shared.
  FileStatus(const FileStatus& other);
  FileStatus& operator=(const FileStatus&) = delete;

  // --- Callers hold `lock` as noted; none of these take it unless said. ---

  // Writes the state file for what the storage file holds now: a snapshot
  // taken under `lock` (shared), then the storage file flushed so the bytes
  // the snapshot claims are on disk, then the state file replaced whole. One
  // writer at a time per record (`serializeLock`), so the last snapshot taken
  // is the last written. The caller must hold neither lock. Returns false
  // when the state file could not be written (the caller records
  // DM_ERR_DISK_SPACE); the downloaded data stays, and the previous state
  // file still describes part of it. A record claiming more bytes complete
  // than its total is wrong: it and its files are discarded (result true).
  bool Serialize();
  // Deletes the state file, for good: a Serialize still under way or to come
  // (a checkpoint asked for before the file was finished) writes nothing,
  // until ResetData brings the record to life again. The caller must hold
  // neither lock. Windows only.
  void DeleteStateFile();
  // Deletes its target or storage file: through PathGuard with its Roots,
  // or by name when it has none. True when the file is gone. Windows only.
  bool DeleteOwnFile(const std::wstring& path) const;
  // Exclusive lock held: back to SizeCheck with nothing pending.
  void ResetSizeCheck();
  // Exclusive lock held: forgets all progress and ranges and raises
  // Generation; takes the report's lock to take this file's bytes off the
  // job's count.
  void ResetData();
  // Exclusive lock held: State = the state table's entry for (State, event).
  void ChangeState(uint32_t event);
  // Exclusive lock held.
  void SetExpectedSize(int64_t size);

  // The job's error and the received bytes, kept on the file and its job's
  // report together: the file's lock is taken (or held) before the report's.

  // Records `code` in the job's report (StatusReport::SetError), if the file
  // has one. Takes `lock` shared.
  void RecordError(int32_t code);
  // The same with `lock` already held, shared or exclusive.
  void RecordErrorLocked(int32_t code) const;
  // A busy server answered for this file (the engine waits before asking
  // again): counted on the job's report. Takes the lock shared itself.
  void NoteBusyAnswer();
  // Exclusive lock held: `bytes` arrived for this file. Adds them to
  // BytesComplete, and to BytesTotal with `growTotal` (a file of unknown size
  // grows as its data arrives); clears the job's error, since data arrives;
  // then adds the same to the job's counters under the report's lock.
  void AddReceived(uint64_t bytes, bool growTotal);
  // Exclusive lock held: moves BytesTotal to `size` (a size learnt from the
  // server) and its job's total by the same difference.
  void SetTotal(uint64_t size);
  // Exclusive lock held: takes back bytes that AddReceived counted but that
  // did not stay (a broken or unstored transfer), from the file and its job,
  // never below zero. The job's error is left as it is.
  void TakeBackReceived(uint64_t bytes, bool shrinkTotal);
  // Exclusive lock held: `bytes` were just stored in the storage file. True
  // when the state file is due to be rewritten (and nobody has asked for it
  // yet): after a small share of the file or a second, whichever comes first.
  // The caller then sees to it that Serialize runs.
  bool NoteStored(uint64_t bytes, uint32_t now);
  // Exclusive lock held: the state file is about to be written; the counts
  // towards the next checkpoint start again.
  void NoteSaving(uint32_t now);
  // Lock held: the range nobody fetches yet (not complete, not handed out)
  // that starts at `offset` and still lacks bytes; kMaxRanges when none. A
  // worker that reaches the end of its range goes on into it.
  uint32_t FreeRangeAt(uint64_t offset) const;
  // Lock held: the bytes of the ranges nobody fetches yet that follow one
  // another from `offset` on, each starting where the last ends.
  uint64_t FreeRunFrom(uint64_t offset) const;
  // Lock held: the incomplete ranges add up to the missing bytes.
  bool CheckRanges() const;
  std::wstring GetStorageFilePath() const { return TargetPath + L".bak"; }
  // Lock held shared: the state file's text (CR LF line ends): the names, the
  // counts, the ranges and masks, then a line with the validator.
  std::wstring StateFileText() const;
  // The bytes that are in the storage file: the total less what the ranges
  // still lack. BytesComplete also counts bytes of ranges in flight, which a
  // crash would lose, so the state file records this figure instead.
  uint64_t DurableBytesComplete() const;

  // Interlocked; no lock needed.
  void IncrementRangeCheckFailCount();
  void ResetRangeCheckFailCount();
  bool RangeCheckFailCountExceeded() const;

  mutable Basalt::RWLock lock;  // guards every field below but the two atomics

  std::wstring Uri;            // source URL; the file's key in its job
  std::wstring TargetPath;     // where the finished file goes
  std::wstring JobName;
  std::wstring StateFilePath;  // engine folder + "{GUID}.dat"
  uint64_t BytesTotal = 0;
  uint64_t BytesComplete = 0;
  int32_t PercentComplete = 0;  // computed on construction, copy and reset only
  bool Restored = false;        // loaded with ranges that passed CheckRanges
  uint32_t State = SizeCheck;
  std::vector<Range> Ranges;
  uint32_t CompletedRanges = 0;   // bit i: range i fetched completely
  uint32_t PendingRanges = 0;     // bit i: range i handed to a data job
  uint32_t SizeRequestQueued = 0; // 1 while a size request job is queued or running
  uint32_t AllRanges = 0;         // bits 0 .. count-1
  int64_t ExpectedSize = 0;       // size given when added; 0 when unknown
  StatusReport* Report = nullptr; // the owning job's report; not owned
  // The file's version on the server as learnt with its size: its strong
  // ETag, else its Last-Modified date; empty when the server gives neither.
  // Sent as If-Range with every range request and kept in the state file, so
  // a file that changes keeping its size is never stitched from two versions.
  std::wstring Validator;
  // The folders its target and storage file may lie in (PathGuard), set by
  // the engine when it makes or loads the record and never changed after.
  // Empty for a record made in code from a path it was given itself.
  std::vector<std::wstring> Roots;
  uint32_t Generation = 0;       // raised by every ResetData: a job in flight can tell its range was taken back
  uint64_t UnsavedBytes = 0;     // stored since the state file was last written
  uint32_t LastSaveTick = 0;     // TickCount when it was
  bool SaveRequested = false;    // a checkpoint is due and has been asked for

  std::atomic<int32_t> ActiveJobs{0};           // data jobs working on this file
  std::atomic<int32_t> RangeCheckFailCount{0};  // failed Content-Range checks

  // Held by Serialize and DeleteStateFile for the whole write or delete, so
  // they take turns; taken before `lock`, never while holding it.
  std::mutex serializeLock;
  std::atomic<bool> stateFileDeleted{false};  // set by DeleteStateFile, cleared by ResetData
};

// State-file checkpoints while data arrives: every this many stored bytes
// (a share of the file, within bounds) or this many milliseconds, but not
// more often than every kCheckpointQuickestMs (each one flushes the data to
// disk: on a fast line the steps grow instead).
constexpr uint64_t kCheckpointMinBytes = 256 * 1024;
constexpr uint64_t kCheckpointMaxBytes = 16 * 1024 * 1024;
constexpr uint64_t kCheckpointShare = 512;  // of the file's size
constexpr uint32_t kCheckpointMs = 1000;
constexpr uint32_t kCheckpointQuickestMs = 50;
// The bytes between two checkpoints of a file of `total` bytes.
uint64_t CheckpointBytes(uint64_t total);

// A validator as the state file holds it: no blanks or line breaks (those and
// '%' are written as %XX), so it stays one value of one line.
std::wstring EncodeValidator(const std::wstring& validator);
// Empty for a text that is not a plain printable ASCII validator.
std::wstring DecodeValidator(const std::wstring& text);
// True for a validator that may go into an If-Range header: printable ASCII
// and blanks, nothing else.
bool IsUsableValidator(const std::wstring& validator);

// Counts a job among its file's ActiveJobs for as long as the scope lives,
// so the count comes down however the job ends.
class ActiveJobScope {
 public:
  explicit ActiveJobScope(FileStatus& file) : file_(file) { ++file_.ActiveJobs; }
  ~ActiveJobScope() { Release(); }
  ActiveJobScope(const ActiveJobScope&) = delete;
  ActiveJobScope& operator=(const ActiveJobScope&) = delete;
  // Takes the job off the count before the scope ends (a job given up while
  // it waits: its thread may outlive the file); the end takes nothing more.
  // Called by one thread at a time, ordered with the scope's end.
  void Release() {
    if (!counted_) return;
    counted_ = false;
    --file_.ActiveJobs;
  }

 private:
  FileStatus& file_;
  bool counted_ = true;
};

// The state table: the state that `event` leads to from `state`. Values
// outside 0..7 leave the state as it is.
uint32_t NextFileState(uint32_t state, uint32_t event);
// Pausing and resuming bypass the table: 0-3 <-> 4-7.
uint32_t PausedState(uint32_t state);
uint32_t ResumedState(uint32_t state);

// --- Reading state files ---

// Exception texts of a state file that cannot be used.
constexpr const wchar_t* kStateFileEofText = L"HTTPRangeDownloader::TestEOF Fail";
constexpr const wchar_t* kStateFileUnfinishedText = L"Last Job did not finish";
constexpr const wchar_t* kStateFileRangesText = L"Ranges and bytes to download do not match - Reset File";
constexpr const wchar_t* kStateFileOutsideText = L"State file names a file outside the engine's folders";
constexpr const wchar_t* kStateFileTooLargeText = L"State file too large";
// Starts the optional line after the masks that holds the file's validator.
constexpr const wchar_t* kStateFileValidatorTag = L"validator=";

// A state file that cannot be used. Carries the job name and Uri read before
// the failure (empty if not reached), so the loader can rewrite the file from
// a live record of that job and Uri, or else delete it.
class StateFileError : public Basalt::BaseException {
 public:
  StateFileError(const wchar_t* file, int line, const wchar_t* message, std::wstring jobName, std::wstring uri);
  const std::wstring& JobName() const { return jobName_; }
  const std::wstring& Uri() const { return uri_; }

 private:
  std::wstring jobName_;
  std::wstring uri_;
};

struct StateFileReadOptions {
  // Jobs whose run marker was found: their files did not finish cleanly.
  std::set<std::wstring> UnfinishedJobs;
  // Folders a stored target path must lie in (the engine folder, and the
  // temporary folder when the engine or the product folder falls back to it).
  std::vector<std::wstring> AllowedRoots;
  // Whether a file (the storage file) exists.
  std::function<bool(const std::wstring&)> FileExists;
};

// Builds the record a state file describes. `text` is the decoded file;
// `stateFilePath` the file's own path. Throws StateFileError for a file that
// is truncated, names a job whose run marker was found, names a target outside
// the allowed roots, or whose ranges do not match its byte counts. A record
// whose storage file is gone comes back reset (no progress, BytesTotal 1).
std::unique_ptr<FileStatus> ParseStateFile(const std::wstring& text, const std::wstring& stateFilePath,
                                           const StateFileReadOptions& options);

// The state file's bytes as text: UTF-8 (an optional BOM is skipped); bytes
// that are not valid UTF-8 are taken as the ANSI code page, as older files
// were written.
std::wstring DecodeStateFileBytes(const std::string& bytes);

// Reads and parses a state file (Windows). Returns null when the file cannot
// be opened; throws StateFileError when it cannot be used.
std::unique_ptr<FileStatus> LoadStateFile(const std::wstring& stateFilePath, const StateFileReadOptions& options);

// --- Path checks for names read from state files ---

// `path` in canonical form: backslashes, no empty or "." segments, lower-case
// ASCII, no trailing backslash. Empty when the path is not an absolute local
// or UNC path, or has a segment Windows would reinterpret: "..", a trailing
// dot or blank, a colon (alternate stream), a wildcard or control character,
// or a device prefix ("\\?\", "\\.\").
std::wstring NormalisePath(const std::wstring& path);
// True when `path` lies strictly inside one of `roots` (after normalisation).
bool IsPathInside(const std::wstring& path, const std::vector<std::wstring>& roots);
// A job name becomes part of a file name: no separators, no drive colon.
bool IsSafeJobName(const std::wstring& name);

// Opens and deletes engine files, retrying briefly: another process (a virus
// scanner, a second instance) may hold them for a moment. Windows only.
class RetryFile {
 public:
  explicit RetryFile(std::wstring path) : path_(std::move(path)) {}
  // Opens `file` with `flags`: three attempts, 100 ms apart.
  bool Open(Basalt::CFile& file, uint32_t flags);
  // Deletes the file; true when it is gone (or never existed). Three attempts.
  bool Delete();
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};
