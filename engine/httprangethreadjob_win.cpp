/*
 * Gives each range job the client and scheduler call lent by the pool worker that runs it, a wait
 * that breaks off when the file must stop, and the factory that makes either job kind.
 */
#include "engine/httprangethreadjob.h"

#include "engine/datachunkjob.h"
#include "engine/sizerequestjob.h"
#include "foundation/win.h"
#include "httpclient/httpclient.h"

namespace {

// How often a wait looks whether the file must stop.
constexpr uint32_t kStopLookMs = 50;

}  // namespace

HttpRangeThreadJob::HttpRangeThreadJob() = default;
HttpRangeThreadJob::~HttpRangeThreadJob() = default;

void HttpRangeThreadJob::Lend(HttpClient* client, std::function<void()> wake) {
  lent_ = client;
  wake_ = std::move(wake);
}

HttpClient& HttpRangeThreadJob::Client() {
  // A lent client always wins; a job run without a lender makes its own client on first use.
  if (lent_) return *lent_;
  if (!own_) own_ = std::make_unique<HttpClient>();
  return *own_;
}

bool HttpRangeThreadJob::Wake() const {
  if (!wake_) return false;
  wake_();
  return true;
}

bool HttpRangeThreadJob::WaitUnlessStopped(FileStatus* file, uint32_t ms) {
  for (;;) {
    // The stop is checked before each step, so even a zero wait reports a stopped file; a 120 ms
    // wait sleeps 50, 50, then 20.
    if (HttpClient::CheckIsFinished(file)) return false;
    if (ms == 0) return true;
    const uint32_t step = ms < kStopLookMs ? ms : kStopLookMs;
    ::Sleep(step);
    ms -= step;
  }
}

HttpRangeThreadJob* CreateHttpRangeJob(HttpRangeJobKind kind, const EngineTiming& timing) {
  switch (kind) {
    case kSizeRequestJob:
      return new SizeRequestHttpRangeThreadJob(timing);
    case kDataChunkJob:
      return new DataChunkHttpRangeThreadJob(timing);
  }
  return nullptr;  // not reached: every kind is handled above
}
