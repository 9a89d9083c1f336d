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

#include "engine/enginetiming.h"
#include "engine/httprangethreadjob.h"

class DataChunkHttpRangeThreadJob : public HttpRangeThreadJob {
 public:
  explicit DataChunkHttpRangeThreadJob(const EngineTiming& timing = EngineTiming()) : timing_(timing) {}
  void DoJob() override;
  void SetThreadData(FileStatus* file, uint32_t rangeIndex) override;

 private:
  void DoRangeJob();
  void DoWholeJob();

  FileStatus* file_ = nullptr;
  uint32_t rangeIndex_ = 0;
  EngineTiming timing_;
};
