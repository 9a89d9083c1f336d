// The Authenticode check that a downloaded program or library must pass
// before it is run or loaded.
#pragma once
#include <cstdint>
#include <string>

// WinVerifyTrust's answer for the file at `path` (generic verify action, no
// user interface, no revocation check, the safer-policy flag): ERROR_SUCCESS
// (0) only for an intact signature that the system trusts. Everything else
// refuses the file: TRUST_E_NOSIGNATURE for none, TRUST_E_BAD_DIGEST for a
// file changed after signing, a certificate error for an untrusted signer,
// another code for a missing or unreadable file. Traces the answer.
int32_t VerifyFileSignature(const std::wstring& path);
