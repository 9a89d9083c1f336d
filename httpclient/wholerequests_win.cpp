// Whole requests: Get and Ping (the browser's proxy, bounded waits) and the
// engine's whole-file download into a storage file.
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

uint32_t HttpClient::SendPlainGet(const GetTexts& texts, const wchar_t* operation, const Timeouts& timeouts,
                                  ScopedInternetHandle& connection, ScopedInternetHandle& request) {
  Trace(TRACE_INFO, L"%s", texts.connecting);
  connection.reset(::WinHttpConnect(session_.get(), hostName_.c_str(), port_, 0));
  if (!connection) RaiseLastError(operation, L"WinHttpConnect");
  Trace(TRACE_INFO, L"%s", texts.opening);
  request.reset(OpenRequest(connection.get(), L"GET"));
  if (!request) RaiseLastError(operation, L"WinHttpOpenRequest");
  if (!::WinHttpSetTimeouts(request.get(), timeouts.resolveMs, timeouts.connectMs, timeouts.sendMs,
                            timeouts.receiveMs)) {
    RaiseLastError(operation, L"WinHttpSetTimeouts");
  }
  // The wait for the whole head of the answer, where WinHTTP has it.
  DWORD headMs = static_cast<DWORD>(timeouts.receiveMs);
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs, sizeof(headMs));
  Trace(TRACE_INFO, L"%s", texts.proxy);
  LoadIEProxy(request.get());
  Trace(TRACE_INFO, L"%s", texts.sending);
  Send(request.get(), operation, SecureChannel::SendContext(&secureFailureFlags_));
  Trace(TRACE_INFO, L"%s", texts.receiving);
  Receive(request.get(), operation);
  Trace(TRACE_INFO, L"%s", texts.status);
  return StatusCode(request.get(), operation);
}

int32_t HttpClient::Get(uint64_t maxBytes) {
  const wchar_t* const op = L"HttpClient()::Get()";
  int32_t result = Open(false, std::wstring());
  if (result != 0) return result;
  response_.clear();
  const Timeouts& timeouts = customTimeouts_ ? wholeTimeouts_ : kGetTimeouts;
  try {
    ScopedInternetHandle connection, request;
    const DWORD status = SendPlainGet(
        {L"HttpClient(): Connecting...", L"HttpClient(): OpenRequest...", L"HttpClient(): Load Proxy...",
         L"HttpClient(): Send request...", L"HttpClient(): Receiving response...",
         L"HttpClient(): Query Headers for result"},
        op, timeouts, connection, request);
    if (status != 200) result = kEFail;  // the body is still read: it may explain the status
    Trace(TRACE_INFO, L"HttpClient(): Query Headers for result = %ld", status);

    // An answer declared too long is not read at all.
    const int64_t declared = DeclaredLength(request.get());
    if (declared >= 0 && static_cast<uint64_t>(declared) > maxBytes) {
      BASALT_THROW(kAnswerTooLarge, L"%s - the answer of %I64d bytes is longer than %I64u", op, declared, maxBytes);
    }
    HttpRules::Utf8Stream text;
    uint64_t taken = 0;
    BodyReading how{op, -1, 0, false, 0};
    how.wholeMs = timeouts.bodyMs;
    ReadBody(request.get(), how, nullptr, [&](const uint8_t* data, uint32_t size) {
      taken += size;
      if (taken > maxBytes) BASALT_THROW(kAnswerTooLarge, L"%s - the answer is longer than %I64u bytes", op, maxBytes);
      response_ += text.Feed(reinterpret_cast<const char*>(data), size);
      return true;
    });
    response_ += text.Flush();
    Trace(TRACE_LOG, L"URL %s requested successfully", url_.c_str());
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
    result = e.GetError();
    SecureChannel::NoteRefusal(url_, result, secureFailureFlags_, nullptr);
    // Part of an answer too long to be one is no answer.
    if (result == kAnswerTooLarge) response_.clear();
  }
  return result;
}

int32_t HttpClient::Ping() {
  const wchar_t* const op = L"HttpClient()::Ping()";
  int32_t result = Open(false, std::wstring());
  if (result != 0) return result;
  try {
    ScopedInternetHandle connection, request;
    const DWORD status = SendPlainGet(
        {L"HttpClient():Ping() Connecting...", L"HttpClient():Ping() OpenRequest...",
         L"HttpClient():Ping() Load Proxy...", L"HttpClient():Ping() Send request...",
         L"HttpClient():Ping() Receiving response...", L"HttpClient():Ping() Query Headers for result"},
        op, customTimeouts_ ? wholeTimeouts_ : kPingTimeouts, connection, request);
    if (status == 200) {
      Trace(TRACE_INFO, L"Ping %s successfully sent", url_.c_str());
    } else {
      result = kEFail;
      Trace(TRACE_ERROR, L"Ping %s failed - error returned %d", url_.c_str(), status);
    }
    Trace(TRACE_INFO, L"HttpClient():Ping() Query Headers for result = %ld", status);
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
    result = e.GetError();
    SecureChannel::NoteRefusal(url_, result, secureFailureFlags_, nullptr);
  }
  return result;
}

int32_t HttpClient::GetToFile(Basalt::CFile& storage, const ProxySettings::Data& proxy, FileStatus* file) {
  const wchar_t* const op = L"HttpClient()::GetToFile()";
  const EngineRequest kWholeFile = {
      op, L"GET", TRACE_INFO, L"HttpClient(): OpenRequest...",
      L"Setting Proxy Credentials Username: \"%s\", Pwd:\"%s\"", TRACE_INFO,
      L"HttpClient():GetToFile Send request...", L"HttpClient(): GetToFile Receiving response...", 0, true};
  Trace(TRACE_INFO, L"HttpClient::GetToFile()");
  if (CheckIsFinished(file)) return kStopped;

  int32_t result = Open(proxy.useProxy, proxy.ProxyString());
  if (result != 0) {
    Trace(TRACE_ERROR, L"HttpClient():GetToFile - Failed to create session");
    return result;
  }

  uint64_t received = 0;  // what this call added to the counters, taken back on failure
  bool sizeUnknown;
  {
    Basalt::SharedGuard fileGuard(file->lock);
    sizeUnknown = file->ExpectedSize == 0;
  }
  ScopedInternetHandle request;
  try {
    if (!SendEngineRequest(request, kWholeFile, proxy, {}, file)) {
      Trace(TRACE_INFO, L"HttpClient::GetToFile() - End");
      return kStopped;
    }
    const DWORD status = StatusCode(request.get(), op);
    const bool encoded = ReadAnswerHeaders(request.get());
    if (status != 200) {
      Trace(TRACE_ERROR, L"HTTP Error code %ld occurred", status);
      return static_cast<int32_t>(status);
    }
    if (encoded) BASALT_THROW(kEncodedBody, L"%s - the answer is encoded, not the file's bytes", op);
    // The body's declared length, -1 when there is none (chunked, or ended by
    // closing the connection); a body that ends before it means the
    // connection broke, whatever the end of the data says.
    const int64_t declared = DeclaredLength(request.get());
    ReadBody(request.get(), {op, declared, kConnectionBroken, false, 0}, file,
             [&](const uint8_t* data, uint32_t size) {
               Basalt::ExclusiveGuard fileGuard(file->lock);
               // Stored before it is counted, so a failed write leaves the
               // counters describing what is really in the file.
               if (size && !storage.Write(data, size)) RaiseLastError(op, L"WriteFile");
               received += size;
               file->AddReceived(size, sizeUnknown);
               return true;
             });
    {
      Basalt::ExclusiveGuard fileGuard(file->lock);
      // The whole answer is the file: its total is what arrived. (A file of
      // unknown size started with a placeholder total of 1, dropped here; an
      // empty file ends at 0 of 0.)
      file->SetTotal(received);
      file->ChangeState(FileStatus::Done);
    }
    Trace(TRACE_LOG, L"Whole URL %s requested successfully", url_.c_str());
  } catch (const Basalt::BaseException& e) {
    request.reset();
    result = FailureResult(e, L"HttpClient::GetToFile - error code %x");
    SecureChannel::NoteRefusal(url_, result, secureFailureFlags_, nullptr);
    Basalt::ExclusiveGuard fileGuard(file->lock);
    if (result != kStopped) file->RecordErrorLocked(SecureChannel::RecordedError(result));
    file->TakeBackReceived(received, sizeUnknown);
  }
  request.reset();
  Trace(TRACE_INFO, L"HttpClient::GetToFile() - End");
  return result;
}

bool HttpClient::CheckIsFinished(FileStatus* file) { return HttpRules::CheckIsFinished(*file); }

int32_t HttpClient::TranslateError(int32_t code) { return HttpRules::TranslateError(code); }
