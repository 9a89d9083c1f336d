#include "engine/httprangethreadjob.h"

#include "engine/datachunkjob.h"
#include "engine/sizerequestjob.h"

HttpRangeThreadJob* CreateHttpRangeJob(uint32_t kind, const EngineTiming& timing) {
  switch (kind) {
    case kSizeRequestJob:
      return new SizeRequestHttpRangeThreadJob(timing);
    case kDataChunkJob:
      return new DataChunkHttpRangeThreadJob();
    default:
      return nullptr;
  }
}
