// Learns one file's size from the server, decides whether its stored progress
// still holds, and otherwise prepares it afresh: ranges, storage file at full
// length, ranged or whole-file transfer, state file.
//
// Runs on one HTTP pool worker; the file record it works on is shared and is
// changed only under its lock.
#pragma once
#include <cstdint>

#include <atomic>

#include "engine/enginetiming.h"
#include "engine/httprangethreadjob.h"

// The size request is a GET of the whole file from byte 0: its answer gives
// the size and, for a file cut afresh, its first bytes, which this job then
// stores as a data job would (the range at offset 0, streaming on into the
// ranges nobody has), on the same connection. The other workers are woken as
// soon as the file is cut; a file no larger than kFirstPiece is one range and
// needs no other request.
class SizeRequestHttpRangeThreadJob : public HttpRangeThreadJob {
 public:
  // The first range: what one connection brings while others would still be
  // connecting and asking (a few round trips of a home line's slow start).
  static constexpr uint64_t kFirstPiece = 1024 * 1024;

  // With a `firstPiece` of 0 the size request asks for two bytes and the
  // file is cut without a first piece: every byte comes by a data job.
  explicit SizeRequestHttpRangeThreadJob(const EngineTiming& timing = EngineTiming(),
                                         uint64_t firstPiece = kFirstPiece)
      : timing_(timing), firstPiece_(firstPiece) {}
  void DoJob() override;
  // Keeps the file; the range index is not used.
  void SetThreadData(FileStatus* file, uint32_t rangeIndex) override { file_ = file; }
  // The size is asked for again once the file goes on; while the first
  // bytes arrive, the range they go to is handed back as a data job's is.
  void Abandon() override;

 private:
  enum class Next { kEnd, kSplit };

  void Run();
  // The steps below expect the file's lock held exclusively.
  void SetStorageFile();
  bool StorageFileExists();
  void InitializeRangeFile(uint64_t size);
  void InitializeWholeFile(uint64_t size);
  // Takes the lock itself.
  bool LooksComplete();
  // The stored progress matches the server's size: keep it.
  Next KeepStoredProgress(uint64_t size, const wchar_t* completeText, const wchar_t* missingText);
  void SplitRanges(uint64_t size);
  void DeleteStorageFile(const wchar_t* logText);
  // The file was cut afresh and the size answer's body is still unread: the
  // range at offset 0 is marked as taken for it. The file's lock held
  // exclusively. kMaxRanges when the body is not used.
  uint32_t ClaimFirstRange();
  // Stores the kept answer's body as the data job of range `index`.
  void FetchFirstRange(uint32_t index);

  FileStatus* file_ = nullptr;
  uint64_t firstPiece_;
  // The data job storing the first bytes, while it runs; Abandon hands it on.
  std::atomic<HttpRangeThreadJob*> firstRange_{nullptr};
  EngineTiming timing_;
};
