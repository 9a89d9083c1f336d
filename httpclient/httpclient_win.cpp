#include "httpclient/httpclient.h"

#include <winhttp.h>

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

void InternetHandleTraits::Close(Handle h) { ::WinHttpCloseHandle(h); }

namespace {

const wchar_t kUserAgent[] = L"Installer Ping/1.0";
const wchar_t kCacheControl[] = L"cache-control: private";
// The engine stores bodies as the file's bytes: it asks for them unencoded.
const wchar_t kIdentityEncoding[] = L"Accept-Encoding: identity";
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
// What a body that ends before its declared length counts as: the
// connection broke (12030).
constexpr int32_t kConnectionBroken = static_cast<int32_t>(0x80072EFE);
constexpr DWORD kConnectTimeoutMs = 2000;
constexpr DWORD kHostBufferChars = 1024;
constexpr DWORD kPathBufferChars = 1024;
constexpr DWORD kContentRangeBytes = 128;
constexpr DWORD kContentLengthBytes = 64;
constexpr DWORD kAnswerHeaderBytes = 512;  // ETag, Last-Modified, Content-Encoding, Retry-After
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

// Strings WinHTTP hands out with GlobalAlloc (proxy configuration and
// discovery results).
struct GlobalStringTraits {
  using Handle = wchar_t*;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::GlobalFree(h); }
};
using ScopedGlobalString = Basalt::ScopedGeneric<GlobalStringTraits>;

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
[[noreturn]] void RaiseLastError(const wchar_t* operation, const wchar_t* call, int32_t result = 0) {
  const DWORD error = ::GetLastError();
  BASALT_THROW(result ? result : HresultOf(error), L"%s - %s (GetLastError() = 0x%x)", operation, call, error);
}

// The same with the system's text, for reading headers and data.
[[noreturn]] void RaiseLastErrorWithText(const wchar_t* operation, const wchar_t* call, int32_t result = 0) {
  const DWORD error = ::GetLastError();
  BASALT_THROW(result ? result : HresultOf(error), L"%s - %s (GetLastError() = 0x%x : %s)", operation, call, error,
               ErrorText(error).c_str());
}

void Send(HINTERNET request, const wchar_t* operation, DWORD_PTR context) {
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
    RaiseLastError(operation, L"WinHttpSendRequest");
  }
}

void Receive(HINTERNET request, const wchar_t* operation, int32_t failure = 0) {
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

}  // namespace

// --- Object, session and connection ---------------------------------------

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() {
  connection_.reset();
  session_.reset();
}

int32_t HttpClient::SetUrl(const std::wstring& url) {
  url_ = url;
  std::vector<wchar_t> host(kHostBufferChars, L'\0');
  std::vector<wchar_t> path(kPathBufferChars, L'\0');
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.lpszHostName = host.data();
  parts.dwHostNameLength = kHostBufferChars;
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = kPathBufferChars;
  // No extra-info buffer: the path keeps the query, where the pings carry their data.
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return HresultOf(::GetLastError());
  const std::wstring newHost(host.data(), parts.dwHostNameLength);
  // A connection is to one server: another one needs its own.
  if (newHost != hostName_ || parts.nPort != port_ || static_cast<uint32_t>(parts.nScheme) != scheme_)
    connection_.reset();
  hostName_ = newHost;
  urlPath_.assign(path.data(), parts.dwUrlPathLength);
  port_ = parts.nPort;
  scheme_ = static_cast<uint32_t>(parts.nScheme);
  return 0;
}

int32_t HttpClient::Open(bool useProxy, const std::wstring& proxy) {
  try {
    if (useProxy == sessionUsesProxy_ && proxy == sessionProxy_ && session_) {
      if (useProxy) {
        Trace(TRACE_INFO, L"HttpClient::Open - Session to proxy %s is already open", proxy.c_str());
      } else {
        Trace(TRACE_INFO, L"HttpClient::Open - Session (No Proxy) is already open");
      }
      return 0;
    }
    sessionProxy_ = proxy;
    sessionUsesProxy_ = useProxy;
    connection_.reset();  // a connection belongs to the session it was made on
    session_.reset();
    if (useProxy) {
      Trace(TRACE_INFO, L"HttpClient::Open() - Opening connection to Proxy %s", proxy.c_str());
      session_.reset(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    } else {
      Trace(TRACE_INFO, L"HttpClient::Open() - Opening connection direct to server (No Proxy)");
      session_.reset(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) {
      BASALT_THROW(kStopped, L"HttpClient::Open() - NULL session (GetLastError() = 0x%x)", ::GetLastError());
    }
    SecureChannel::ChooseProtocols(session_.get());
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
    return kStopped;
  }
  return 0;
}

void HttpClient::Connect() {
  Trace(TRACE_INFO, L"HttpClient(): Connecting...");
  if (connection_) {
    Trace(TRACE_DEBUG, L"Connection to %s is already valid", hostName_.c_str());
    return;
  }
  connection_.reset(::WinHttpConnect(session_.get(), hostName_.c_str(), port_, 0));
  if (!connection_) RaiseLastError(L"HttpClient()::Connect()", L"WinHttpConnect");
}

void* HttpClient::OpenRequest(void* connection, const wchar_t* verb) {
  const DWORD flags = scheme_ == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET request = ::WinHttpOpenRequest(connection, verb, urlPath_.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (request) SecureChannel::WatchFailures(request, &secureFailureFlags_);
  return request;
}

void HttpClient::SetProxyCredentials(void* request, const ProxySettings::Data& proxy, const wchar_t* operation,
                                     const wchar_t* logFormat) {
  if (!proxy.useProxy || proxy.user.empty()) return;
  // The password never goes to the log in clear.
  Trace(TRACE_INFO, logFormat, proxy.user.c_str(), HttpRules::MaskPassword(proxy.password).c_str());
  if (!::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, proxy.user.c_str(),
                               proxy.password.c_str(), nullptr)) {
    RaiseLastError(operation, L"WinHttpSetCredentials");
  }
}

void HttpClient::LoadIEProxy(void* request) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie = {};
  WINHTTP_PROXY_INFO info = {WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr};
  // Owners of every string WinHTTP allocates here, so each is freed once on
  // every path, failures included.
  ScopedGlobalString ieAutoConfigUrl, ieProxy, ieBypass, infoProxy, infoBypass;
  DWORD timeout = kConnectTimeoutMs;
  try {
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
      RaiseLastError(L"HttpClient::LoadIEProxy()", L"WinHttpGetIEProxyConfigForCurrentUser");
    }
    ieAutoConfigUrl.reset(ie.lpszAutoConfigUrl);
    ieProxy.reset(ie.lpszProxy);
    ieBypass.reset(ie.lpszProxyBypass);

    if (ie.lpszAutoConfigUrl) {
      Trace(TRACE_DEBUG, L"HttpClient::LoadIEProxy() : AutoConfigUrl");
      WINHTTP_AUTOPROXY_OPTIONS options = {};
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
      options.fAutoLogonIfChallenged = FALSE;
      if (!::WinHttpGetProxyForUrl(session_.get(), url_.c_str(), &options, &info)) {
        RaiseLastError(L"HttpClient::LoadIEProxy() ", L"WinHttpGetProxyForUrl");
      }
      infoProxy.reset(info.lpszProxy);
      infoBypass.reset(info.lpszProxyBypass);
      ieProxyInUse_ = true;
    } else if (ie.lpszProxy) {
      Trace(TRACE_INFO, L"HttpClient::LoadIEProxy() : Named proxy");
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = ie.lpszProxy;
      info.lpszProxyBypass = ie.lpszProxyBypass;
      ieProxyInUse_ = true;
    } else if (ie.fAutoDetect) {
      Trace(TRACE_INFO, L"HttpClient::LoadIEProxy() : Auto detect proxy");
      WINHTTP_AUTOPROXY_OPTIONS options = {};
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      options.fAutoLogonIfChallenged = FALSE;
      if (!::WinHttpGetProxyForUrl(session_.get(), url_.c_str(), &options, &info)) {
        RaiseLastError(L"HttpClient::LoadIEProxy() ", L"WinHttpGetProxyForUrl -Auto");
      }
      infoProxy.reset(info.lpszProxy);
      infoBypass.reset(info.lpszProxyBypass);
      ieProxyInUse_ = true;
    }

    Trace(TRACE_INFO, L"HttpClient::LoadIEProxy()  : setting timeout");
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_CONNECT_TIMEOUT, &timeout, sizeof(timeout))) {
      RaiseLastError(L"HttpClient::LoadIEProxy() ", L"WinHttpSetOption");
    }
    if (ieProxyInUse_) {
      Trace(TRACE_INFO, L"HttpClient::LoadIEProxy() :setting proxy");
      if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info))) {
        RaiseLastError(L"HttpClient::LoadIEProxy() ", L"WinHttpSetOption");
      }
    } else {
      Trace(TRACE_INFO, L"HttpClient::LoadIEProxy()  : No proxy used");
    }
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"HttpClient::LoadIEProxy()  Exception=%s", e.GetMessage().c_str());
  }
}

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

// --- Whole requests -------------------------------------------------------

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

// --- Size and range requests ----------------------------------------------

int64_t HttpClient::GetBytesFromRange(const std::wstring& value, int64_t& start, int64_t& size) {
  return HttpRules::ParseContentRange(value, start, size);
}

bool HttpClient::SendEngineRequest(ScopedInternetHandle& request, const EngineRequest& how,
                                   const ProxySettings::Data& proxy, const std::vector<std::wstring>& headers,
                                   FileStatus* file) {
  auto mustStop = [&] { return how.stopChecks && CheckIsFinished(file); };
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

namespace {

// Seconds since 1970, for Retry-After dates.
int64_t UnixNow() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace

bool HttpClient::ReadAnswerHeaders(void* request) {
  std::wstring etag, lastModified, encoding, retryAfter;
  QueryTextHeader(request, WINHTTP_QUERY_ETAG, kAnswerHeaderBytes, etag);
  QueryTextHeader(request, WINHTTP_QUERY_LAST_MODIFIED, kAnswerHeaderBytes, lastModified);
  validator_ = HttpRules::ChooseValidator(etag, lastModified);
  retryAfter_ = QueryTextHeader(request, WINHTTP_QUERY_RETRY_AFTER, kAnswerHeaderBytes, retryAfter)
                    ? HttpRules::ParseRetryAfter(retryAfter, UnixNow())
                    : -1;
  if (!QueryTextHeader(request, WINHTTP_QUERY_CONTENT_ENCODING, kAnswerHeaderBytes, encoding)) return false;
  if (HttpRules::IsIdentityEncoding(encoding)) return false;
  Trace(TRACE_ERROR, L"HttpClient - the answer for %s is in Content-Encoding %s", url_.c_str(), encoding.c_str());
  return true;
}

namespace {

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

}  // namespace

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

void HttpClient::AcceptSize(int64_t& size, const wchar_t* zeroSizeText, FileStatus* file) {
  if (size == 0) {
    Trace(TRACE_ERROR, zeroSizeText, url_.c_str());
    SwitchToWholeFile(file);
    size = 1;
  }
  file->RecordError(DM_ERR_OK);  // a request that succeeded clears the job's error
}

int32_t HttpClient::GetSizeFromRange(const ProxySettings::Data& proxy, FileStatus* file, int64_t& size) {
  const wchar_t* const op = L"HttpClient()::GetSizeFromRange()";
  const EngineRequest kSizeFromRange = {
      op, L"GET", TRACE_INFO, L"HttpClient()::GetSizeFromRange(): OpenRequest...",
      L"HttpClient()::GetSizeFromRange() - Setting Proxy Credentials Username: \"%s\", Pwd:\"%s\"", TRACE_INFO,
      nullptr, nullptr, 0, true};
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetSizeFromRange()");
  int32_t result = Open(proxy.useProxy, proxy.ProxyString());
  if (result != 0) {
    Trace(TRACE_ERROR, L"HttpClient::GetSizeFromRange() - error Opening");
    return result;
  }
  ScopedInternetHandle request;
  try {
    if (!SendEngineRequest(request, kSizeFromRange, proxy, {L"Range: bytes=0-1"}, file)) return kStopped;
    const DWORD status = StatusCode(request.get(), op);
    const bool encoded = ReadAnswerHeaders(request.get());
    std::wstring contentRange;
    const bool hasRange =
        QueryTextHeader(request.get(), WINHTTP_QUERY_CONTENT_RANGE, kContentRangeBytes, contentRange);
    const DWORD rangeError = ::GetLastError();
    // An empty file has no first bytes to give: "bytes */0".
    const int64_t unsatisfied = status == 416 && hasRange ? HttpRules::ParseUnsatisfiedRange(contentRange) : -1;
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
  } catch (const Basalt::BaseException& e) {
    request.reset();
    result = FailureResult(e, L"HttpClient::GetSizeFromRange() - Exception thrown %x");
    SecureChannel::NoteRefusal(url_, result, secureFailureFlags_, file);
  }
  request.reset();
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetSizeFromRange() - End");
  return result;
}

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
    if (result != kStopped) file->RecordError(SecureChannel::RecordedError(result));
    return result;
  }
  request.reset();
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetSize() - End");
  return result;
}

void HttpClient::CheckRangeAnswer(void* request, uint32_t index, uint64_t start, uint64_t remaining,
                                  FileStatus* file) {
  const wchar_t* const op = L"HttpClient()::GetRange()";
  std::wstring contentRange;
  if (!QueryTextHeader(request, WINHTTP_QUERY_CONTENT_RANGE, kContentRangeBytes, contentRange)) {
    const DWORD error = ::GetLastError();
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
  if (parsedTotal != -1 && static_cast<uint64_t>(parsedSize) != remaining) {
    Trace(TRACE_ERROR, L"RangeSize: %I64d different to %I64d for %s Range %d", remaining, parsedSize, uri.c_str(),
          index);
  }
}

int32_t HttpClient::GetRange(uint32_t index, uint64_t& start, uint64_t& remaining, const RangeSink& sink,
                             const ProxySettings::Data& proxy, FileStatus* file) {
  const wchar_t* const op = L"HttpClient()::GetRange()";
  const EngineRequest kRange = {
      op, L"GET", TRACE_INFO, L"HttpClient(): OpenRequest...",
      L"Setting Proxy Credentials Username: \"%s\", Pwd:\"%s\"", TRACE_PERFORMANCE,
      L"HttpClient(): Send request...", L"HttpClient(): Receiving response...", kRetryTransfer, true};
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetRange()");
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
  try {
    if (!SendEngineRequest(request, kRange, proxy, headers, file)) return kStopped;
    const DWORD status = StatusCode(request.get(), op);
    const bool encoded = ReadAnswerHeaders(request.get());
    if (status != 206 && status != 200) {
      Trace(TRACE_ERROR, L"HTTP Error code %ld occurred", status);
      return static_cast<int32_t>(status);
    }
    if (!knownVersion.empty() && (status == 200 || (!validator_.empty() && validator_ != knownVersion))) {
      Trace(TRACE_ERROR, L"HttpClient()::GetRange() - %s is now another version (%s, was %s)", url_.c_str(),
            validator_.c_str(), knownVersion.c_str());
      return kFileReplaced;
    }
    if (encoded) return kEncodedBody;
    CheckRangeAnswer(request.get(), index, start, remaining, file);
    ReadBody(request.get(), {op, static_cast<int64_t>(remaining), kRetryTransfer, true, index}, file,
             [&](const uint8_t* data, uint32_t size) {
               Basalt::ExclusiveGuard fileGuard(file->lock);
               const int64_t kept = sink(data, size);
               if (kept < 0) BASALT_THROW(kStopped, L"%s - the data of range %d was not taken", op, index);
               const uint32_t taken = kept < size ? static_cast<uint32_t>(kept) : size;
               Trace(TRACE_PERFORMANCE, L"Downloaded %lx Bytes for Range %ld of %s", taken, index, url_.c_str());
               file->AddReceived(taken, false);
               start += taken;
               remaining -= taken;
               if (start > rangeEnd) Trace(TRACE_ERROR, L"Range size failure - more bytes downloaded than required");
               Trace(TRACE_PERFORMANCE, L"Adding %lx bytes for range %ld for %s", taken, index, url_.c_str());
               if (taken == size) return true;
               // The range was shortened while it arrived: it ends here.
               remaining = 0;
               return false;
             });
    Trace(TRACE_LOG, L"HttpClient::GetRange() - Range %d for URL %s requested successfully", index, url_.c_str());
  } catch (const Basalt::BaseException& e) {
    request.reset();
    result = FailureResult(e, L"HttpClient::GetRange - error code %x : %s");
    SecureChannel::NoteRefusal(url_, result, secureFailureFlags_, file);
  }
  request.reset();
  Trace(TRACE_PERFORMANCE, L"HttpClient::GetRange() - End");
  return result;
}
