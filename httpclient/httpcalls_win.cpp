#include "httpclient/httpcalls_win.h"

#include <vector>

#include "foundation/handle.h"
#include "foundation/rwlock.h"
#include "foundation/trace.h"
#include "httpclient/httprules.h"
#include "records/filestatus.h"

namespace HttpCalls {

// A failure must never read as success, even when the call left no last error.
int32_t HresultOf(DWORD error) {
  return error == ERROR_SUCCESS ? kEFail : static_cast<int32_t>(HRESULT_FROM_WIN32(error));
}

// The system's text for an error; WinHTTP's own codes live in its module.
std::wstring ErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll");
  if (winhttp) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD n = ::FormatMessageW(flags, winhttp, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  Basalt::ScopedLocalMem owner(buffer);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text;
}

// "<operation> - <call> (GetLastError() = 0x%x)". The code is `result`, or
// the error's HRESULT when `result` is 0.
[[noreturn]] void RaiseLastError(const wchar_t* operation, const wchar_t* call, int32_t result) {
  const DWORD error = ::GetLastError();
  BASALT_THROW(result ? result : HresultOf(error), L"%s - %s (GetLastError() = 0x%x)", operation, call, error);
}

// The same with the system's text, for reading headers and data.
[[noreturn]] void RaiseLastErrorWithText(const wchar_t* operation, const wchar_t* call, int32_t result) {
  const DWORD error = ::GetLastError();
  BASALT_THROW(result ? result : HresultOf(error), L"%s - %s (GetLastError() = 0x%x : %s)", operation, call, error,
               ErrorText(error).c_str());
}

void Send(HINTERNET request, const wchar_t* operation, DWORD_PTR context) {
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
    RaiseLastError(operation, L"WinHttpSendRequest");
  }
}

void Receive(HINTERNET request, const wchar_t* operation, int32_t failure) {
  if (!::WinHttpReceiveResponse(request, nullptr)) RaiseLastError(operation, L"WinHttpReceiveResponse", failure);
}

DWORD StatusCode(HINTERNET request, const wchar_t* operation) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    RaiseLastErrorWithText(operation, L"WinHttpQueryHeaders");
  }
  return status;
}

// No usable size: the file is fetched whole, in one request.
void SwitchToWholeFile(FileStatus* file) {
  Basalt::ExclusiveGuard fileGuard(file->lock);
  file->ChangeState(FileStatus::GetWhole);
  file->ResetData();
}

void AddHeader(HINTERNET request, const std::wstring& header, const wchar_t* operation) {
  if (!::WinHttpAddRequestHeaders(request, header.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD)) {
    RaiseLastError(operation, L"WinHttpAddRequestHeaders");
  }
}

// A text header (Content-Range, Content-Length) into a buffer of `bytes`.
// False, with the last error set, when the header is missing or too long.
bool QueryTextHeader(HINTERNET request, DWORD query, DWORD bytes, std::wstring& value) {
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = bytes;
  if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  value.assign(buffer.data(), size / sizeof(wchar_t));
  return true;
}

// The body's declared length (Content-Length); -1 when there is none or it
// is not usable.
int64_t DeclaredLength(HINTERNET request) {
  std::wstring text;
  return QueryTextHeader(request, WINHTTP_QUERY_CONTENT_LENGTH, kContentLengthBytes, text)
             ? HttpRules::ParseContentLength(text)
             : -1;
}

// Results the client chooses itself, logged where they are raised; any other
// failure code is logged as an error code where the request ends.
bool IsClientResult(int32_t code) {
  return code == HttpClient::kStopped || code == HttpClient::kRetryTransfer || code == HttpClient::kFileChanged;
}

// The result of a request that raised `e`: its code, logged.
int32_t FailureResult(const Basalt::BaseException& e, const wchar_t* codeFormat) {
  const int32_t result = e.GetError();
  if (!IsClientResult(result)) Trace(TRACE_ERROR, codeFormat, result, e.GetMessage().c_str());
  Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
  return result;
}

// Microseconds on a steady clock.
int64_t NowMicroseconds() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return static_cast<int64_t>(now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency);
}

// Seconds since 1970, for Retry-After dates.
int64_t UnixNow() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace HttpCalls
