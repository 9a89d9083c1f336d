// The client object, its WinHTTP session and connection, the opening of a
// request, proxy credentials and the browser's proxy configuration.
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

// Release hook for InternetHandleTraits. WinHttpCloseHandle closes WinHTTP session, connection and
// request handles alike.
void InternetHandleTraits::Close(Handle h) { ::WinHttpCloseHandle(h); }

namespace {

// Strings WinHTTP hands out with GlobalAlloc (proxy configuration and
// discovery results).
struct GlobalStringTraits {
  using Handle = wchar_t*;
  // A null handle counts as empty. This lets the owners below adopt a null field from a WinHTTP
  // structure, such as a configuration with no bypass list, without special cases.
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::GlobalFree(h); }
};
using ScopedGlobalString = Basalt::ScopedGeneric<GlobalStringTraits>;

}  // namespace

// --- Object, session and connection ---------------------------------------

HttpClient::HttpClient() = default;

// Handles go child first: the kept answer, then the connection, then the session the connection
// was made on. Open uses the same order when it replaces a session.
HttpClient::~HttpClient() {
  keptAnswer_.reset();
  connection_.reset();
  session_.reset();
}

int32_t HttpClient::SetUrl(const std::wstring& url) {
  if (url != url_) keptAnswer_.reset();  // its body is another file's
  url_ = url;
  std::vector<wchar_t> host(kHostBufferChars, L'\0');
  std::vector<wchar_t> path(kPathBufferChars, L'\0');
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  // A nonzero length with a null pointer asks WinHTTP to locate the scheme without copying it into
  // a buffer.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.lpszHostName = host.data();
  // Lengths are in characters. If the host or path does not fit its buffer, the parse fails and
  // SetUrl returns that error with the old host, path, port and scheme left in place.
  parts.dwHostNameLength = kHostBufferChars;
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = kPathBufferChars;
  // No extra-info buffer: the path keeps the query, where the pings carry their data.
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return HresultOf(::GetLastError());
  // On return the length field holds the component's length without a terminator, so the string is
  // built from exactly that many characters.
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

// Reuses the open session only when the proxy mode, the proxy text and a live session all match.
// Otherwise it closes everything and opens a new session. On failure it returns kStopped. The
// proxy text is compared even when useProxy is false, so a changed name reopens a direct session
// too.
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
    // These are stored before the new session opens. If the open fails, session_ stays null, so
    // the next call with the same arguments retries instead of returning early.
    sessionProxy_ = proxy;
    sessionUsesProxy_ = useProxy;
    keptAnswer_.reset();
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
      // Raised inside the try, so the catch below traces the message and turns it into kStopped.
      BASALT_THROW(kStopped, L"HttpClient::Open() - NULL session (GetLastError() = 0x%x)", ::GetLastError());
    }
    // Protocols are set on each new session, since a replaced session does not carry over the old
    // one's options.
    SecureChannel::ChooseProtocols(session_.get());
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
    return kStopped;
  }
  return 0;
}

// Needs a session from Open. The connection is reused until SetUrl changes the server or Open
// replaces the session, and both of those clear connection_.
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
  // Only an https URL gets a secure request. Any other scheme is sent in clear on the port SetUrl
  // found.
  const DWORD flags = scheme_ == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  HINTERNET request = ::WinHttpOpenRequest(connection, verb, urlPath_.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  // Secure-channel failures on every request are collected into the one secureFailureFlags_ field.
  // SecureFailureFlagNames can turn those bits into text.
  if (request) SecureChannel::WatchFailures(request, &secureFailureFlags_);
  return request;
}

void HttpClient::SetProxyCredentials(void* request, const ProxySettings::Data& proxy, const wchar_t* operation,
                                     const wchar_t* logFormat) {
  // Credentials are set when a user name is present, even with an empty password. The scheme is
  // always Basic.
  if (!proxy.useProxy || proxy.user.empty()) return;
  // Neither the user name nor the password goes to the log in clear.
  Trace(TRACE_INFO, logFormat, HttpRules::MaskCredential(proxy.user).c_str(),
        HttpRules::MaskCredential(proxy.password).c_str());
  if (!::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, proxy.user.c_str(),
                               proxy.password.c_str(), nullptr)) {
    RaiseLastError(operation, L"WinHttpSetCredentials");
  }
}

// Reads the current user's browser proxy settings. Priority goes to an auto-config script, then a
// named proxy, then auto-detection. It sets the connect timeout and, if a proxy was found, the
// proxy option on the request. Errors are traced and swallowed, so the request goes on with
// whatever options were already set.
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
    // Ownership is taken right after the call, so an exception in any later step still frees these
    // strings.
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
      // Here info only borrows the browser strings and does not adopt them into infoProxy or
      // infoBypass. That way each string is freed once, by ieProxy and ieBypass.
      info.lpszProxy = ie.lpszProxy;
      info.lpszProxyBypass = ie.lpszProxyBypass;
      ieProxyInUse_ = true;
    } else if (ie.fAutoDetect) {
      Trace(TRACE_INFO, L"HttpClient::LoadIEProxy() : Auto detect proxy");
      WINHTTP_AUTOPROXY_OPTIONS options = {};
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      // Auto-detection searches by DHCP and by DNS.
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
    // The timeout is set before the proxy. If this fails, the exception skips the proxy setting as
    // well.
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
