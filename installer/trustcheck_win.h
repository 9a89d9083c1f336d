// The facts trustpolicy.h judges, read from the system: a held file's
// signature, signer and hash, and the running stub's own signer.
#pragma once
#include <optional>
#include <string>

#include "installer/signature_win.h"
#include "installer/trustpolicy.h"

// The signature answer, the leaf signer (when signed), SHA-256 and size of
// what `file` holds, all read through its handle.
FileFacts ReadFileFacts(const HeldFile& file);

// The identity of the certificate in `bytes`, a certificate file's
// contents: DER, or PEM text (thumbprint and subject as ReadFileFacts reads
// a signer's); none when they hold no certificate.
std::optional<SignerIdentity> SignerOfCertificate(const std::string& bytes);

// The signer of the running program's own image; none when it carries no
// intact signature.
std::optional<SignerIdentity> OwnSigner();

// The manifest's pins and the stub's own signer.
TrustContext MakeTrustContext(const ProductManifest& manifest);

// ReadFileFacts and JudgeFile, with the verdict, the signer and the hashes
// in the trace log (a refusal at Error, kAcceptedUnpinned at Warn).
TrustVerdict CheckHeldFile(const TrustContext& context, FileRole role, const HeldFile& file);
