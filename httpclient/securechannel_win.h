// The certificate path of the HTTP client, in one place: which TLS versions
// a session offers, how a request learns why WinHTTP refused the server's
// certificate, and how a refused identity is logged and recorded.
//
// A refused identity (an untrusted, expired or wrong-host certificate, or a
// redirect from https to http) is never retried and never read as a network
// fault: the job gets DM_ERR_SERVER_IDENTITY at once, so the user is told not
// to go on instead of being asked to check the connection.
#pragma once
#include <cstdint>
#include <string>

class FileStatus;

namespace SecureChannel {

// Offers TLS 1.2 and, where the system has it, TLS 1.3 on a new session; an
// older system's default (TLS 1.0 only) would not reach a TLS 1.2-only server.
// Logs what was set; never fails the session.
void ChooseProtocols(void* session);

// Makes WinHTTP note the certificate failure flags of `request` in `*flags`
// (WINHTTP_CALLBACK_STATUS_SECURE_FAILURE). The request must be sent with
// `flags` as its context (SendContext).
void WatchFailures(void* request, uint32_t* flags);
inline uintptr_t SendContext(uint32_t* flags) { return reinterpret_cast<uintptr_t>(flags); }

// After a request that failed with `result`: when it refused the server's
// identity, logs the WinHTTP error and the failure flags at level Error and
// records DM_ERR_SERVER_IDENTITY in `file`'s job (when a file is given), and
// returns true. False for any other result.
bool NoteRefusal(const std::wstring& url, int32_t result, uint32_t flags, FileStatus* file);

// The DM_ERR code an engine request records for its failure `result`: the
// refused identity, else CheckINETError's network meaning.
int32_t RecordedError(int32_t result);

}  // namespace SecureChannel
