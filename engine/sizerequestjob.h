// Learns one file's size from the server, decides whether its stored progress
// still holds, and otherwise prepares it afresh: ranges, storage file at full
// length, ranged or whole-file transfer, state file.
//
// Runs on one HTTP pool worker; the file record it works on is shared and is
// changed only under its lock.
#pragma once
#include <cstdint>

#include "engine/enginetiming.h"
#include "engine/httprangethreadjob.h"

class SizeRequestHttpRangeThreadJob : public HttpRangeThreadJob {
 public:
  explicit SizeRequestHttpRangeThreadJob(const EngineTiming& timing = EngineTiming()) : timing_(timing) {}
  void DoJob() override;
  // Keeps the file; the range index is not used.
  void SetThreadData(FileStatus* file, uint32_t rangeIndex) override { file_ = file; }
  // The size is asked for again once the file goes on.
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

  FileStatus* file_ = nullptr;
  EngineTiming timing_;
};
