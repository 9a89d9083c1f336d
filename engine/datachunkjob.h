// Moves data for one file: one byte range into memory and then into the
// storage file, or the whole file streamed into the storage file. Records the
// progress in the file's record and state file and errors in its job report.
//
// Runs on one HTTP pool worker; several run at once on different ranges of
// the same file, each with its own buffer. The shared record is changed only
// under its lock.
#pragma once
#include <cstdint>

#include "engine/httprangethreadjob.h"

class DataChunkHttpRangeThreadJob : public HttpRangeThreadJob {
 public:
  void DoJob() override;
  void SetThreadData(FileStatus* file, uint32_t rangeIndex) override;

 private:
  void DoRangeJob();
  void DoWholeJob();
  // Stores what arrived (the range's new offset and remaining size, the
  // bytes in `buffer`) in the record and the storage file. Throws when the
  // file was reset while the transfer ran. False when the data could not be
  // written.
  bool UpdateStatus(uint64_t offset, uint64_t remaining, const uint8_t* buffer, uint64_t startSize,
                    uint64_t startOffset);

  FileStatus* file_ = nullptr;
  uint32_t rangeIndex_ = 0;
};
