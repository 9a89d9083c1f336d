// What the HTTP client's parts share inside the library: the WinHTTP calls
// every request makes the same way, how failures are raised, and how an
// engine request is made and its body read. Not for the client's users: it
// brings <winhttp.h>, which clashes with <wininet.h>.
#pragma once
#include "foundation/win.h"

#include <winhttp.h>

#include <cstdint>
#include <string>

#include "foundation/exception.h"
#include "httpclient/httpclient.h"

namespace HttpCalls {

inline constexpr wchar_t kUserAgent[] = L"Installer Ping/1.0";
inline constexpr wchar_t kCacheControl[] = L"cache-control: private";
// The engine stores bodies as the file's bytes: it asks for them unencoded.
inline constexpr wchar_t kIdentityEncoding[] = L"Accept-Encoding: identity";
inline constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
// What a body that ends before its declared length counts as: the
// connection broke (12030).
inline constexpr int32_t kConnectionBroken = static_cast<int32_t>(0x80072EFE);
inline constexpr DWORD kConnectTimeoutMs = 2000;
inline constexpr DWORD kHostBufferChars = 1024;
inline constexpr DWORD kPathBufferChars = 1024;
inline constexpr DWORD kContentRangeBytes = 128;
inline constexpr DWORD kContentLengthBytes = 64;
inline constexpr DWORD kAnswerHeaderBytes = 512;  // ETag, Last-Modified, Content-Encoding, Retry-After

// A failure must never read as success, even when the call left no last error.
int32_t HresultOf(DWORD error);
// The system's text for an error; WinHTTP's own codes live in its module.
std::wstring ErrorText(DWORD error);
// "<operation> - <call> (GetLastError() = 0x%x)". The code is `result`, or
// the error's HRESULT when `result` is 0.
[[noreturn]] void RaiseLastError(const wchar_t* operation, const wchar_t* call, int32_t result = 0);
// The same with the system's text, for reading headers and data.
[[noreturn]] void RaiseLastErrorWithText(const wchar_t* operation, const wchar_t* call, int32_t result = 0);
void Send(HINTERNET request, const wchar_t* operation, DWORD_PTR context);
void Receive(HINTERNET request, const wchar_t* operation, int32_t failure = 0);
DWORD StatusCode(HINTERNET request, const wchar_t* operation);
// No usable size: the file is fetched whole, in one request.
void SwitchToWholeFile(FileStatus* file);
void AddHeader(HINTERNET request, const std::wstring& header, const wchar_t* operation);
// A text header (Content-Range, Content-Length) into a buffer of `bytes`.
// False, with the last error set, when the header is missing or too long.
bool QueryTextHeader(HINTERNET request, DWORD query, DWORD bytes, std::wstring& value);
// The body's declared length (Content-Length); -1 when there is none or it
// is not usable.
int64_t DeclaredLength(HINTERNET request);
// The result of a request that raised `e`: its code, logged.
int32_t FailureResult(const Basalt::BaseException& e, const wchar_t* codeFormat);
// Microseconds on a steady clock.
int64_t NowMicroseconds();
// Seconds since 1970, for Retry-After dates.
int64_t UnixNow();

}  // namespace HttpCalls

// How one of the engine's requests is made and logged.
struct HttpClient::EngineRequest {
  const wchar_t* operation;    // names the request in failure texts
  const wchar_t* verb;         // "GET" or "HEAD"
  uint32_t openingLevel;
  const wchar_t* opening;      // logged before the request is opened
  const wchar_t* credentials;  // format of the proxy credentials line (user, masked password)
  uint32_t stepLevel;
  const wchar_t* sending;      // logged before it is sent; null: no line
  const wchar_t* receiving;    // logged before the answer is received; null: no line
  int32_t receiveFailure;      // the result when receiving fails; 0: the error's HRESULT
  bool stopChecks;             // give up between the steps when the file must stop
};

// How a body is read.
struct HttpClient::BodyReading {
  const wchar_t* operation;  // names the request in failure texts
  int64_t expected;          // the body's length; -1 when unknown
  int32_t endedShort;        // the result when it ends before `expected`
  bool range;                // a range: asking for data fails with kRetryTransfer, and
                             // pieces beyond `expected` are left unread
  uint32_t rangeIndex;       // for the range's log lines
  uint32_t wholeMs = 0;      // the body must be in within this long; 0: no bound
};
