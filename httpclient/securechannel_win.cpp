/*
 * Sets which TLS versions a WinHTTP session offers, trying TLS 1.2 with 1.3 first and then 1.2
 * alone. It also installs a callback that copies WinHTTP's certificate failure flags into a
 * caller's `uint32_t`, and turns a refused server identity into a log line and a
 * `DM_ERR_SERVER_IDENTITY` code. `WatchFailures` must run before the request is sent with
 * `SendContext(flags)`, so the callback finds those flags.
 */
#include "httpclient/securechannel_win.h"

#include "foundation/win.h"

#include <winhttp.h>

#include "foundation/trace.h"
#include "httpclient/httprules.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace SecureChannel {

namespace {

// The context is the address passed through `SendContext`. Any other status, a null context, or
// info shorter than a `DWORD` leaves the flags as they were.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !info || length < sizeof(DWORD)) return;
  *reinterpret_cast<uint32_t*>(context) = *static_cast<const DWORD*>(info);
}

}  // namespace

void ChooseProtocols(void* session) {
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    Trace(TRACE_INFO, L"HttpClient - secure protocols TLS 1.2 and TLS 1.3");
    return;
  }
  // Read before the second `WinHttpSetOption` call overwrites it, so the log can show why TLS 1.3
  // was refused.
  const DWORD withoutTls13 = ::GetLastError();
  protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    Trace(TRACE_INFO, L"HttpClient - secure protocols TLS 1.2 (TLS 1.3 refused: 0x%x)", withoutTls13);
  } else {
    // The session keeps the system's default protocols; nothing is thrown.
    Trace(TRACE_ERROR, L"HttpClient - the system's default secure protocols (TLS 1.2 refused: 0x%x)",
          ::GetLastError());
  }
}

void WatchFailures(void* request, uint32_t* flags) {
  *flags = 0;
  // If the callback cannot be set, the flags stay 0, which the refusal log then shows.
  if (::WinHttpSetStatusCallback(request, OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    Trace(TRACE_WARN, L"HttpClient - no secure-failure notice (0x%x): failure flags unknown", ::GetLastError());
  }
}

bool NoteRefusal(const std::wstring& url, int32_t result, uint32_t flags, FileStatus* file) {
  if (!HttpRules::IsServerIdentityFailure(result)) return false;
  Trace(TRACE_ERROR, L"HttpClient - the server's identity for %s was refused: %s (0x%x), certificate failure flags 0x%x (%s)",
        url.c_str(), HttpRules::ServerIdentityFailureName(result), result, flags,
        HttpRules::SecureFailureFlagNames(flags).c_str());
  if (file) file->RecordError(DM_ERR_SERVER_IDENTITY);
  return true;
}

int32_t RecordedError(int32_t result) {
  // A refused identity never goes through `CheckINETError`, so it is never read as a network
  // fault.
  return HttpRules::IsServerIdentityFailure(result) ? DM_ERR_SERVER_IDENTITY : StatusReport::CheckINETError(result);
}

}  // namespace SecureChannel
