// Moves data for one file: one byte range, or the whole file, streamed into
// the storage file as it arrives. Records the progress in the file's record
// (the range advances only for bytes already written to the storage file)
// and in its state file, and errors in its job report.
//
// Runs on one HTTP pool worker; several run at once on different ranges of
// the same file. The shared record, and the storage file with it, is changed
// only under the record's lock.
#pragma once
#include <cstdint>

#include <string>

#include "engine/enginetiming.h"
#include "engine/httprangethreadjob.h"
#include "foundation/file_win.h"
#include "records/filestatus.h"

class DataChunkHttpRangeThreadJob : public HttpRangeThreadJob {
 public:
  explicit DataChunkHttpRangeThreadJob(const EngineTiming& timing = EngineTiming()) : timing_(timing) {}
  void DoJob() override;
  void SetThreadData(FileStatus* file, uint32_t rangeIndex) override;
  void Abandon() override;

 private:
  void DoRangeJob();
  void DoWholeJob();
  // This job's range in the record while it is still this job's: a reset
  // (new size, changed file, vanished storage) takes it back. The file's
  // lock held.
  FileStatus::Range* OwnRange();
  // Ends the job's hold on its range, as far as it got: no longer pending,
  // complete when nothing is missing (the file Done with the last one). With
  // `replaced`, the stored bytes belong to an older version of the file,
  // which starts again. False when the range had been taken back.
  bool SettleRange(bool replaced);
  // A whole-file download that stops starts again from nothing: what it
  // counted is taken back and its partial storage file deleted.
  void DropWholeFile();

  FileStatus* file_ = nullptr;
  uint32_t rangeIndex_ = 0;
  EngineTiming timing_;
  // Set up by the job's thread before its first request; read by the thread
  // that abandons it only while the job waits on the network.
  std::wstring uri_;
  std::wstring job_;
  std::wstring storagePath_;
  uint32_t generation_ = 0;  // the record's Generation when the range was taken
  bool whole_ = false;
  Basalt::CFile storage_;
  ActiveJobScope* active_ = nullptr;  // the job's count on its file, while DoJob runs
};
