// The range engine's pool jobs: one kind learns a file's size and cuts it
// into ranges, the other moves the data of one range (or the whole file).
#pragma once
#include <cstdint>

#include "engine/enginetiming.h"
#include "foundation/thread.h"

class FileStatus;

class HttpRangeThreadJob : public Basalt::ThreadJob {
 public:
  // The file the job works on (not owned) and, for a data job, the index of
  // its range in the file's Ranges (0 for a whole file).
  virtual void SetThreadData(FileStatus* file, uint32_t rangeIndex) = 0;
};

enum HttpRangeJobKind : uint32_t {
  kSizeRequestJob = 0,
  kDataChunkJob = 1,
};

// A new job of that kind. The caller owns it until it hands it to a pool.
HttpRangeThreadJob* CreateHttpRangeJob(HttpRangeJobKind kind, const EngineTiming& timing = EngineTiming());
