// The engine's size and range requests and what they read of an answer's
// headers.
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

// Forwards to the pure parser, whose error message names this member.
int64_t HttpClient::GetBytesFromRange(const std::wstring& value, int64_t& start, int64_t& size) {
  return HttpRules::ParseContentRange(value, start, size);
}


// Sets validator_ and retryAfter_ for every answer before the encoding check, so both always
// belong to the latest answer; retryAfter_ is -1 when the header is missing or unreadable. Returns
// true only when a Content-Encoding other than identity is present.
bool HttpClient::ReadAnswerHeaders(void* request) {
  std::wstring etag, lastModified, encoding, retryAfter;
  QueryTextHeader(request, WINHTTP_QUERY_ETAG, kAnswerHeaderBytes, etag);
  QueryTextHeader(request, WINHTTP_QUERY_LAST_MODIFIED, kAnswerHeaderBytes, lastModified);
  validator_ = HttpRules::ChooseValidator(etag, lastModified);
  retryAfter_ = QueryTextHeader(request, WINHTTP_QUERY_RETRY_AFTER, kAnswerHeaderBytes, retryAfter)
                    ? HttpRules::ParseRetryAfter(retryAfter, UnixNow())
                    : -1;
  // A missing Content-Encoding header means the body is the file's own bytes.
  if (!QueryTextHeader(request, WINHTTP_QUERY_CONTENT_ENCODING, kAnswerHeaderBytes, encoding)) return false;
  if (HttpRules::IsIdentityEncoding(encoding)) return false;
  Trace(TRACE_ERROR, L"HttpClient - the answer for %s is in Content-Encoding %s", url_.c_str(), encoding.c_str());
  return true;
}


// A size of 0 cannot be split into ranges, so the file is switched to a whole-file download and
// the size becomes 1, leaving callers a positive size. For example, Content-Length 0 gives size 1
// and a whole-file transfer.
void HttpClient::AcceptSize(int64_t& size, const wchar_t* zeroSizeText, FileStatus* file) {
  if (size == 0) {
    Trace(TRACE_ERROR, zeroSizeText, url_.c_str());
    SwitchToWholeFile(file);
    size = 1;
  }
  file->RecordError(DM_ERR_OK);  // a request that succeeded clears the job's error
}

// Opens the session and sends a GET for bytes 0-1, or for the open range "bytes=0-" when
// keepFirstBytes is set, so that the answer's body can serve as range 0. A 206, a 200, or a 416
// naming its total is accepted. The size then comes from the 416 total, the Content-Range total,
// or is -1 when the answer is encoded, starts elsewhere or has no range; each -1 counts as a
// failed range check.
int32_t HttpClient::GetSizeFromRange(const ProxySettings::Data& proxy, FileStatus* file, int64_t& size,
                                     bool keepFirstBytes) {
  const wchar_t* const op = L"HttpClient()::GetSizeFromRange()";
  const EngineRequest kSizeFromRange = {
      op, L"GET", TRACE_INFO, L"HttpClient()::GetSizeFromRange(): OpenRequest...",
      L"HttpClient()::GetSizeFromRange() - Setting Proxy Credentials Username: \"%s\", Pwd:\"%s\"", TRACE_INFO,
      nullptr, nullptr, 0, true};
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetSizeFromRange()");
  keptLength_ = 0;
  int32_t result = Open(proxy.useProxy, proxy.ProxyString());
  if (result != 0) {
    Trace(TRACE_ERROR, L"HttpClient::GetSizeFromRange() - error Opening");
    return result;
  }
  ScopedInternetHandle request;
  try {
    const wchar_t* const asked = keepFirstBytes ? L"Range: bytes=0-" : L"Range: bytes=0-1";
    // This request runs stop checks, so false means the transfer was stopped.
    if (!SendEngineRequest(request, kSizeFromRange, proxy, {asked}, file)) return kStopped;
    const DWORD status = StatusCode(request.get(), op);
    const bool encoded = ReadAnswerHeaders(request.get());
    std::wstring contentRange;
    const bool hasRange =
        QueryTextHeader(request.get(), WINHTTP_QUERY_CONTENT_RANGE, kContentRangeBytes, contentRange);
    const DWORD rangeError = ::GetLastError();
    // An empty file has no first bytes to give: "bytes */0".
    const int64_t unsatisfied = status == 416 && hasRange ? HttpRules::ParseUnsatisfiedRange(contentRange) : -1;
    // The HTTP status itself is returned as the result.
    if (status != 206 && status != 200 && unsatisfied < 0) {
      Trace(TRACE_ERROR, L"HttpClient()::GetSizeFromRange() - HTTP Error code %ld occurred", status);
      return static_cast<int32_t>(status);
    }

    if (unsatisfied >= 0) {
      Trace(TRACE_DEBUG, L"Content range returned: %s", contentRange.c_str());
      size = unsatisfied;
    } else if (encoded) {
      // Its range describes encoded bytes, not the file's.
      size = -1;
      file->IncrementRangeCheckFailCount();
    } else if (hasRange) {
      Trace(TRACE_DEBUG, L"Content range returned: %s", contentRange.c_str());
      int64_t start = 0, rangeSize = 0;
      size = HttpRules::ParseContentRange(contentRange, start, rangeSize);
      // A start of 0 is what an unreadable header leaves as well, so this refuses only a readable
      // range that begins elsewhere.
      if (size >= 0 && start != 0) {
        // Not the range asked for: neither its total nor its bytes are trusted.
        Trace(TRACE_ERROR, L"HttpClient()::GetSizeFromRange() - the answer starts at byte %I64d, not 0", start);
        size = -1;
        file->IncrementRangeCheckFailCount();
      } else if (keepFirstBytes && status == 206 && size > 0 && rangeSize > 0 && rangeSize <= size) {
        keptLength_ = static_cast<uint64_t>(rangeSize);
      }
    } else {
      Trace(TRACE_ERROR, L"HTTP Header did not contain content range: error %s", ErrorText(rangeError).c_str());
      size = -1;
      file->IncrementRangeCheckFailCount();
    }
    AcceptSize(size,
               L"HttpClient()::GetSizeFromRange() - Zero content size from HTTP Header - data chunking will not be "
               L"performed for file %s",
               file);
    Trace(TRACE_LOG, L"HttpClient()::GetSizeFromRange() - SIZE Response %I64d received successfully", size);
    if (keptLength_ != 0) keptAnswer_.reset(request.release());
  } catch (const Basalt::BaseException& e) {
    // The request is closed before the failure is worked out, and NoteRefusal is given the
    // secure-failure flags this client holds, so a refused server identity is recorded on the
    // file.
    request.reset();
    result = FailureResult(e, L"HttpClient::GetSizeFromRange() - Exception thrown %x");
    SecureChannel::NoteRefusal(url_, result, secureFailureFlags_, file);
  }
  request.reset();
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetSizeFromRange() - End");
  return result;
}

// Sends a HEAD request and takes the size from Content-Length; only a 200 is accepted. A missing,
// encoded, negative or overflowing length switches the file to a whole-file download with size 1.
int32_t HttpClient::GetSize(const ProxySettings::Data& proxy, FileStatus* file, int64_t& size) {
  const wchar_t* const op = L"HttpClient()::GetSize()";
  const EngineRequest kHead = {
      op, L"HEAD", TRACE_PERFORMANCE, L"HttpClient():GetSize() OpenRequest...",
      L"HttpClient::GetSize() - Setting Proxy Credentials Username: \"%s\", Pwd:\"%s\"", TRACE_PERFORMANCE,
      L"HttpClient::GetSize(): Send request...", L"HttpClient::GetSize(): Receiving response...", 0, false};
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetSize()");
  int32_t result = Open(proxy.useProxy, proxy.ProxyString());
  if (result != 0) {
    Trace(TRACE_ERROR, L"HttpClient::GetSize() - error Opening");
    return result;
  }
  response_.clear();
  ScopedInternetHandle request;
  try {
    SendEngineRequest(request, kHead, proxy, {}, file);  // no stop checks: never false
    Trace(TRACE_PERFORMANCE, L"HttpClient::GetSize(): Query Headers for result");
    const DWORD status = StatusCode(request.get(), op);
    const bool encoded = ReadAnswerHeaders(request.get());
    if (status != 200) {
      Trace(TRACE_ERROR, L"HttpClient::GetSize(): HTTP Error code %ld occurred", status);
      return static_cast<int32_t>(status);
    }

    std::wstring contentLength;
    const bool known = QueryTextHeader(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, kContentLengthBytes,
                                       contentLength);
    const DWORD queryError = ::GetLastError();
    // An encoded answer's length is not the file's.
    size = known && !encoded ? HttpRules::ParseContentLength(contentLength) : -1;
    if (size < 0) {
      // Missing, negative or absurd: the size cannot be planned with.
      Trace(TRACE_ERROR, L"HttpClient::GetSize() - Could not extract content size from HTTP Header: error %s",
            known ? contentLength.c_str() : ErrorText(queryError).c_str());
      Trace(TRACE_ERROR, L"Data chunking will not be performed for file %s", url_.c_str());
      SwitchToWholeFile(file);
      size = 1;
    }
    AcceptSize(size, L"Zero content size from HTTP Header - data chunking will not be performed for file %s", file);
    Trace(TRACE_LOG, L"SIZE Response %I64d received successfully", size);
  } catch (const Basalt::BaseException& e) {
    request.reset();
    result = FailureResult(e, L"HttpClient::GetSize() - Exception thrown %x");
    SecureChannel::NoteRefusal(url_, result, secureFailureFlags_, nullptr);
    // Here NoteRefusal gets no file and the error is recorded on the file directly, except when
    // the transfer was stopped.
    if (result != kStopped) file->RecordError(SecureChannel::RecordedError(result));
    return result;
  }
  request.reset();
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetSize() - End");
  return result;
}

// Refuses a range answer that cannot be stored at the requested offset. A missing Content-Range
// raises kFileChanged with the query's own error; otherwise the parsed total and start are
// compared with the file's BytesTotal, which is read under the file's shared lock, and with the
// requested start.
void HttpClient::CheckRangeAnswer(void* request, uint32_t index, uint64_t start, uint64_t remaining,
                                  FileStatus* file) {
  const wchar_t* const op = L"HttpClient()::GetRange()";
  std::wstring contentRange;
  if (!QueryTextHeader(request, WINHTTP_QUERY_CONTENT_RANGE, kContentRangeBytes, contentRange)) {
    const DWORD error = ::GetLastError();
    // The error is restored because RaiseLastErrorWithText reports the last error, which must be
    // the query's.
    file->IncrementRangeCheckFailCount();  // logs, which may change the last error
    ::SetLastError(error);
    RaiseLastErrorWithText(op, L"WinHttpQueryHeaders", kFileChanged);
  }
  int64_t parsedStart = 0, parsedSize = 0;
  const int64_t parsedTotal = HttpRules::ParseContentRange(contentRange, parsedStart, parsedSize);
  uint64_t knownTotal;
  std::wstring uri;
  {
    Basalt::SharedGuard fileGuard(file->lock);
    knownTotal = file->BytesTotal;
    uri = file->Uri;
  }
  Trace(TRACE_INFO, L"Comparing old BytesTotal: %I64d with New total: %I64d for %s", knownTotal, parsedTotal,
        uri.c_str());
  switch (HttpRules::CheckRangeAnswer(parsedTotal, parsedStart, knownTotal, start)) {
    case HttpRules::RangeAnswer::kFileChanged:
      // Each refusal throws, so no case falls through to the next.
      BASALT_THROW(kFileChanged, L"HttpClient()::GetRange() - File Modified");
    case HttpRules::RangeAnswer::kStartMoved:
      // Data from another offset would land in the wrong place of the file.
      Trace(TRACE_ERROR, L"StartRange: %I64d different to %I64d for %s Range %d", start, parsedStart, uri.c_str(),
            index);
      file->IncrementRangeCheckFailCount();
      BASALT_THROW(kFileChanged, L"HttpClient()::GetRange() - Range start moved");
    case HttpRules::RangeAnswer::kAccept:
      break;
  }
  // A range longer or shorter than the one asked for is only logged; its data is still read below.
  if (parsedTotal != -1 && static_cast<uint64_t>(parsedSize) != remaining) {
    Trace(TRACE_ERROR, L"RangeSize: %I64d different to %I64d for %s Range %d", remaining, parsedSize, uri.c_str(),
          index);
  }
}

// Fetches one range into sink, advancing the caller's start and remaining as data arrives, so a
// failed or short transfer leaves them at the first byte still missing. It returns 0, kStopped, an
// HTTP status, kFileReplaced, kEncodedBody, kRetryTransfer, or the result of a failure.
int32_t HttpClient::GetRange(uint32_t index, uint64_t& start, uint64_t& remaining, const RangeSink& sink,
                             const ProxySettings::Data& proxy, FileStatus* file) {
  const wchar_t* const op = L"HttpClient()::GetRange()";
  const EngineRequest kRange = {
      op, L"GET", TRACE_INFO, L"HttpClient(): OpenRequest...",
      L"Setting Proxy Credentials Username: \"%s\", Pwd:\"%s\"", TRACE_PERFORMANCE,
      L"HttpClient(): Send request...", L"HttpClient(): Receiving response...", kRetryTransfer, true};
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetRange()");
  // Checked before any request is made, so a paused or failed job sends nothing.
  if (CheckIsFinished(file)) return kStopped;
  if (remaining == 0) {
    // Nothing left to ask for: "bytes=s-(s-1)" would be ignored and fetch the whole file.
    Trace(TRACE_LOG, L"HttpClient::GetRange() - Range %d for URL %s requested successfully", index, url_.c_str());
    return 0;
  }
  if (!sink) {
    Trace(TRACE_ERROR, L"HttpClient::GetRange() - no place for the data of range %d", index);
    return kStopped;
  }

  int32_t result = Open(proxy.useProxy, proxy.ProxyString());
  if (result != 0) {
    Trace(TRACE_ERROR, L"HttpClient(): Failed to create session");
    return result;
  }
  std::wstring knownVersion;
  {
    Basalt::SharedGuard fileGuard(file->lock);
    knownVersion = file->Validator;
  }
  std::vector<std::wstring> headers{HttpRules::RangeHeader(start, remaining)};
  // The range only of the version the file was sized and stored with; any
  // other version answers with its whole body instead.
  if (!knownVersion.empty()) headers.push_back(L"If-Range: " + knownVersion);
  const uint64_t rangeEnd = start + remaining;
  ScopedInternetHandle request;
  // The size request's answer holds the file from byte 0: checked when it
  // came (status, encoding, Content-Range, validator), its body is read here.
  uint64_t expected = remaining;
  // The size request's answer holds bytes from 0, so it can only serve a range that starts there,
  // and only once.
  const bool kept = keptAnswer_ && start == 0;
  if (kept) {
    request.reset(keptAnswer_.release());
    if (keptLength_ < expected) expected = keptLength_;
    Trace(TRACE_INFO, L"HttpClient::GetRange() - range %d of %s reads the size request's answer", index, url_.c_str());
  }
  // Cleared in every case, so an answer the range cannot use is closed now and not left for a
  // later call.
  keptAnswer_.reset();
  try {
    if (!kept) {
      if (!SendEngineRequest(request, kRange, proxy, headers, file)) return kStopped;
      const DWORD status = StatusCode(request.get(), op);
      const bool encoded = ReadAnswerHeaders(request.get());
      if (status != 206 && status != 200) {
        Trace(TRACE_ERROR, L"HTTP Error code %ld occurred", status);
        return static_cast<int32_t>(status);
      }
      // With If-Range sent, a 200 means the server sent a different version whole; a new validator
      // that differs from the stored one means the same.
      if (!knownVersion.empty() && (status == 200 || (!validator_.empty() && validator_ != knownVersion))) {
        Trace(TRACE_ERROR, L"HttpClient()::GetRange() - %s is now another version (%s, was %s)", url_.c_str(),
              validator_.c_str(), knownVersion.c_str());
        return kFileReplaced;
      }
      // Checked after the version, so a replaced file is reported as replaced even when its answer
      // is also encoded.
      if (encoded) return kEncodedBody;
      CheckRangeAnswer(request.get(), index, start, remaining, file);
    }
    // Each piece is handed to sink under the file's exclusive lock, together with the received
    // count and the caller's start and remaining.
    ReadBody(request.get(), {op, static_cast<int64_t>(expected), kRetryTransfer, true, index}, file,
             [&](const uint8_t* data, uint32_t size) {
               Basalt::ExclusiveGuard fileGuard(file->lock);
               // sink returns how many bytes it kept; a negative count stops the range, and a
               // count above the piece's size is capped at that size.
               const int64_t kept = sink(data, size);
               if (kept < 0) BASALT_THROW(kStopped, L"%s - the data of range %d was not taken", op, index);
               const uint32_t taken = kept < size ? static_cast<uint32_t>(kept) : size;
               Trace(TRACE_PERFORMANCE, L"Downloaded %lx Bytes for Range %ld of %s", taken, index, url_.c_str());
               file->AddReceived(taken, false);
               // These are the caller's references: with start 100 and remaining 1000, a piece of
               // 400 leaves start 500 and remaining 600.
               start += taken;
               remaining -= taken;
               if (start > rangeEnd) Trace(TRACE_ERROR, L"Range size failure - more bytes downloaded than required");
               Trace(TRACE_PERFORMANCE, L"Adding %lx bytes for range %ld for %s", taken, index, url_.c_str());
               if (taken == size) return true;
               // The range was shortened while it arrived: it ends here.
               remaining = 0;
               return false;
             });
    // A kept answer shorter than the range: the rest is asked for anew.
    if (kept && remaining != 0) result = kRetryTransfer;
    Trace(TRACE_LOG, L"HttpClient::GetRange() - Range %d for URL %s requested successfully", index, url_.c_str());
  } catch (const Basalt::BaseException& e) {
    request.reset();
    // Failures from the request, the range check or the body read all arrive here; start and
    // remaining keep whatever had arrived before the failure.
    result = FailureResult(e, L"HttpClient::GetRange - error code %x : %s");
    SecureChannel::NoteRefusal(url_, result, secureFailureFlags_, file);
  }
  request.reset();
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetRange() - End");
  return result;
}
