#include "engine/httprangethreadjob.h"

#include "engine/datachunkjob.h"
#include "engine/sizerequestjob.h"

HttpRangeThreadJob* CreateHttpRangeJob(HttpRangeJobKind kind, const EngineTiming& timing) {
  switch (kind) {
    case kSizeRequestJob:
      return new SizeRequestHttpRangeThreadJob(timing);
    case kDataChunkJob:
      return new DataChunkHttpRangeThreadJob();
  }
  return nullptr;  // not reached: every kind is handled above
}
