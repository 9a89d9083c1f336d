// How an engine request is sent and a body read: the waits on the network
// another thread may give up (Abandon), and the hand-over of a body's pieces.
#include "httpclient/httpcalls_win.h"
#include "httpclient/httpclient.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/exception.h"
#include "foundation/file_win.h"
#include "foundation/format.h"
#include "foundation/rwlock.h"
#include "foundation/trace.h"
#include "httpclient/httprules.h"
#include "httpclient/securechannel_win.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

using namespace HttpCalls;

namespace {

// A body's bytes are handed on in pieces of at most this much, gathered for
// at most this long, or as soon as the line has no more bytes waiting: a
// query that answers at once with less than the most it offered before.
constexpr uint32_t kLargestPiece = 1024 * 1024;
constexpr int64_t kGatherMicroseconds = 25000;
constexpr int64_t kCaughtUpMicroseconds = 200;
// Past the first bytes of an answer, while a fast line keeps more waiting
// than a query offers, one read takes what the line brings in kLargeReadMs
// (at most kLargeRead): far fewer calls for the same bytes. A read returns
// only once it has all it asked for (Wine), so it never asks for more than a
// few milliseconds' worth: bytes held in a read are neither stored nor counted.
constexpr uint64_t kWarmUpBytes = 256 * 1024;
constexpr DWORD kLargeRead = 256 * 1024;
constexpr int64_t kLargeReadMs = 20;
// A line that brings at least this much in kLargeReadMs (about 3 MiB/s) has
// its pieces handed on by size and age only.
constexpr uint64_t kFastLineRead = 64 * 1024;
// How often a transfer asks whether its file must stop, at most.
constexpr int64_t kStopLookMicroseconds = 20000;

}  // namespace

bool HttpClient::SendEngineRequest(ScopedInternetHandle& request, const EngineRequest& how,
                                   const ProxySettings::Data& proxy, const std::vector<std::wstring>& headers,
                                   FileStatus* file) {
  auto mustStop = [&] { return how.stopChecks && CheckIsFinished(file); };
  keptAnswer_.reset();  // one request at a time on the connection
  validator_.clear();
  retryAfter_ = -1;
  Connect();
  if (mustStop()) return false;
  Trace(how.openingLevel, L"%s", how.opening);
  request.reset(OpenRequest(connection_.get(), how.verb));
  if (!request) RaiseLastError(how.operation, L"WinHttpOpenRequest");
  SetProxyCredentials(request.get(), proxy, how.operation, how.credentials);
  for (const std::wstring& header : headers) AddHeader(request.get(), header, how.operation);
  AddHeader(request.get(), kCacheControl, how.operation);
  AddHeader(request.get(), kIdentityEncoding, how.operation);
  if (mustStop()) return false;
  if (how.sending) Trace(how.stepLevel, L"%s", how.sending);
  if (!WaitOn([&] {
        return ::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                    SecureChannel::SendContext(&secureFailureFlags_));
      })) {
    RaiseLastError(how.operation, L"WinHttpSendRequest");
  }
  if (mustStop()) return false;
  if (how.receiving) Trace(how.stepLevel, L"%s", how.receiving);
  if (!WaitOn([&] { return ::WinHttpReceiveResponse(request.get(), nullptr); })) {
    // A refused redirect ends here too: it keeps its own code, for trying
    // again cannot help.
    const bool refused = HttpRules::IsServerIdentityFailure(HresultOf(::GetLastError()));
    RaiseLastError(how.operation, L"WinHttpReceiveResponse", refused ? 0 : how.receiveFailure);
  }
  return true;
}


template <typename Call>
int HttpClient::WaitOn(Call call) {
  if (!watchWaits_) return call();
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    if (abandoned_) throw Abandoned();
    waiting_ = true;
  }
  const int ok = call();
  const DWORD error = ::GetLastError();
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    waiting_ = false;
    if (abandoned_) throw Abandoned();
  }
  ::SetLastError(error);
  return ok;
}

void HttpClient::HandOnHeldLocked() {
  const uint32_t piece = held_;
  held_ = 0;
  if (piece == 0 || !taker_ || takerDone_ || takerFailure_) return;
  try {
    if (!(*taker_)(buffer_.data(), piece)) takerDone_ = true;
  } catch (...) {
    // Raised again on the client's thread, which owns the request.
    takerFailure_ = std::current_exception();
  }
}

bool HttpClient::HeldOutcome() {
  if (takerFailure_) {
    std::exception_ptr failure = takerFailure_;
    takerFailure_ = nullptr;
    std::rethrow_exception(failure);
  }
  return takerDone_;
}

bool HttpClient::Abandon(const std::function<void(bool first)>& release) {
  std::lock_guard<std::mutex> guard(waitLock_);
  if (!waiting_) return false;
  const bool first = !abandoned_;
  // What arrived before the line stopped is kept, then the claims go back.
  if (first) HandOnHeldLocked();
  abandoned_ = true;
  if (release) release(first);
  return true;
}

void HttpClient::HandOnHeld(uint32_t minAgeMs) {
  std::lock_guard<std::mutex> guard(waitLock_);
  if (!waiting_ || abandoned_ || held_ == 0) return;
  if (NowMicroseconds() - heldSince_ < static_cast<int64_t>(minAgeMs) * 1000) return;
  HandOnHeldLocked();
}

void HttpClient::Rejoin() {
  std::lock_guard<std::mutex> guard(waitLock_);
  abandoned_ = false;
  held_ = 0;
  taker_ = nullptr;
  takerDone_ = false;
  takerFailure_ = nullptr;
}

void HttpClient::ReadBody(void* request, const BodyReading& how, FileStatus* file, const Taker& take) {
  if (buffer_.size() < kLargestPiece) {
    try {
      buffer_.assign(kLargestPiece, 0);
    } catch (const std::bad_alloc&) {
      BASALT_THROW(kEFail, L"%s - WinHttpQueryDataAvailable (GetLastError() = 0x%x : %s)", how.operation,
                   ::GetLastError(), L"Out of Memory");
    }
  }
  // WinHTTP offers a body a few KiB at a time. They are gathered into one
  // piece before they are handed on (stored, counted, logged), so a fast line
  // costs a hand-over per up to a MiB rather than per few KiB; a piece goes
  // on at once when the line pauses, so nothing waits in here for the next
  // bytes, and after a few milliseconds on a slow line. While a call waits on
  // a line that stopped, another thread may hand the piece on (HandOnHeld).
  struct Reading {
    HttpClient& client;
    Reading(HttpClient& c, const Taker& take) : client(c) {
      client.held_ = 0;
      client.takerDone_ = false;
      client.takerFailure_ = nullptr;
      client.taker_ = &take;
    }
    ~Reading() { client.taker_ = nullptr; }
  } reading(*this, take);
  uint64_t received = 0;  // bytes read from the answer
  const int64_t answerStart = NowMicroseconds();
  int64_t stopLookedAt = 0;  // when the file was last asked whether it must stop
  DWORD largestOffer = 0;  // the most one query offered; less: the line had no more for now
  auto handOn = [&]() -> bool {
    HandOnHeldLocked();
    return !HeldOutcome();
  };
  for (;;) {
    // Whether the file must stop is asked between pieces, and not more often
    // than a pause needs to be noticed.
    const int64_t asked = NowMicroseconds();
    if (held_ == 0 && file && (stopLookedAt == 0 || asked - stopLookedAt >= kStopLookMicroseconds)) {
      stopLookedAt = asked;
      if (CheckIsFinished(file)) BASALT_THROW(kStopped, L"%s - Exit called", how.operation);
    }
    if (how.wholeMs != 0 && asked - answerStart > static_cast<int64_t>(how.wholeMs) * 1000) {
      handOn();
      BASALT_THROW(HresultOf(ERROR_WINHTTP_TIMEOUT), L"%s - the answer took longer than %lu ms", how.operation,
                   how.wholeMs);
    }
    DWORD available = 0;
    const bool queried = WaitOn([&] { return ::WinHttpQueryDataAvailable(request, &available); });
    if (HeldOutcome()) return;
    if (!queried) {
      const DWORD error = ::GetLastError();
      handOn();  // what did arrive is kept
      ::SetLastError(error);
      RaiseLastErrorWithText(how.operation, L"WinHttpQueryDataAvailable", how.range ? kRetryTransfer : 0);
    }
    const int64_t answered = NowMicroseconds();
    if (available == 0) {
      if (!handOn()) return;
      if (how.expected >= 0 && received < static_cast<uint64_t>(how.expected)) {
        BASALT_THROW(how.endedShort, L"%s - Response ended %I64d bytes short", how.operation,
                     how.expected - static_cast<int64_t>(received));
      }
      return;
    }
    if (how.range && received + available > static_cast<uint64_t>(how.expected)) {
      Trace(TRACE_ERROR, L"Downloading more Bytes than requested for range %ld of %s", how.rangeIndex, url_.c_str());
      available = static_cast<DWORD>(static_cast<uint64_t>(how.expected) - received);
      if (available == 0) {  // the range is full; the excess is left unread
        handOn();
        return;
      }
    }
    const bool moreWaiting = available >= largestOffer;
    if (available > largestOffer) largestOffer = available;
    const DWORD room = static_cast<DWORD>(buffer_.size()) - held_;
    DWORD ask = available < room ? available : room;  // the rest waits for the next pass
    // Bytes a read may wait for: what the line brought so far in the read's time.
    const int64_t elapsed = answered - answerStart;
    const uint64_t paced = elapsed > 0 ? received * kLargeReadMs * 1000 / static_cast<uint64_t>(elapsed) : 0;
    const bool fastLine = received >= kWarmUpBytes && paced >= kFastLineRead;
    // Only a fast line gets reads that wait for more than is there: such a
    // read holds what it has until it is full, so a line that stalls during
    // it keeps those bytes (at most kLargeReadMs of the line's data) from
    // being stored and counted; on a fast line that is a few milliseconds'
    // worth, and it saves many calls.
    if (moreWaiting && fastLine) {
      uint64_t large = paced;
      if (large > kLargeRead) large = kLargeRead;
      if (how.expected >= 0 && large > static_cast<uint64_t>(how.expected) - received)
        large = static_cast<uint64_t>(how.expected) - received;
      if (large > room) large = room;
      if (large > ask) ask = static_cast<DWORD>(large);
    }
    // A read of more than is waiting may wait on the line; what it brings
    // lands after the held bytes, which another thread may hand on meanwhile.
    const uint32_t at = held_;
    DWORD read = 0;
    const bool readOk = WaitOn([&] { return ::WinHttpReadData(request, buffer_.data() + at, ask, &read); });
    if (HeldOutcome()) return;
    if (!readOk) {
      const DWORD error = ::GetLastError();
      handOn();  // what arrived before the read is kept
      ::SetLastError(error);
      RaiseLastErrorWithText(how.operation, L"WinHttpReadData");
    }
    if (held_ != at && read != 0) std::memmove(buffer_.data() + held_, buffer_.data() + at, read);
    if (held_ == 0 && read != 0) heldSince_ = answered;
    held_ += read;
    received += read;
    // On a fast line a query often offers the rest of what a large read left:
    // only on a slower one does less than before mean the line paused.
    const bool lineCaughtUp = !fastLine && available < largestOffer && answered - asked < kCaughtUpMicroseconds;
    if (held_ == buffer_.size() || answered - heldSince_ >= kGatherMicroseconds || lineCaughtUp) {
      if (!handOn()) return;
    }
  }
}
