// Which downloaded program or library the stub may start or load. The
// vendor pins its installer (hash, size) and its signers into the manifest
// when it stamps the stub, and then signs the stamped stub, so the stub's own
// signature covers the pins. Pure: the facts about a file are read elsewhere
// (trustcheck_win.h) and judged here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ProductManifest;

// A code-signing certificate as the pins name it.
struct SignerIdentity {
  std::wstring thumbprint;  // SHA-256 of the leaf certificate's DER bytes, 64 upper-case hex digits
  std::wstring subject;     // the leaf's subject, as CertNameToStr gives it (X.500, "CN=..., O=...")
};

// The exact file a pin names.
struct FilePin {
  std::wstring sha256;           // 64 upper-case hex digits
  std::optional<uint64_t> size;  // none for a pin from the older <InstallerSHA256> element
};

// What the manifest pins: the manifest element written by the stamping tool,
//   <Trust>
//     <Installer sha256="..." size="..."/>        optional
//     <InstallHandler sha256="..." size="..."/>   optional
//     <Signer thumbprint="..." subject="..."/>    one or more
//   </Trust>
// as a direct child of the manifest's root. An older manifest's
// <InstallerSHA256> element pins the installer's hash alone.
struct TrustPins {
  std::optional<FilePin> installer;
  std::optional<FilePin> installHandler;
  std::vector<SignerIdentity> signers;
  bool Any() const { return installer || installHandler || !signers.empty(); }
};

// The pins of `manifest`; none when it has no <Trust> element. A <Trust>
// element that cannot be read (a hash that is not 64 hex digits, a size that
// is not a decimal number, a signer without a thumbprint) yields `broken`,
// which refuses every file: a damaged pin vouches for nothing.
struct ReadPins {
  TrustPins pins;
  bool broken = false;
};
ReadPins ReadTrustPins(const ProductManifest& manifest);

// Set by taking a smart-update offer: the installer is then the offered
// release (FileRole::kSmartUpdateOffer), which the manifest's installer pin
// does not name, and the answer's SHA-256 (may be empty) is required of it.
constexpr const wchar_t kOfferTakenSetting[] = L"SmartUpdateTaken";   // "1" once taken
constexpr const wchar_t kOfferHashSetting[] = L"SmartUpdateSHA256";

// What is known about one file the stub is about to start or load.
struct FileFacts {
  int32_t signatureResult = 0;            // WinVerifyTrust's answer: 0 only for an intact, trusted signature
  std::optional<SignerIdentity> signer;   // the leaf that signed it, when it carries a signature
  std::wstring sha256;                    // of the bytes held open, 64 upper-case hex digits
  uint64_t size = 0;
};

// Everything the judgement depends on besides the file itself.
struct TrustContext {
  ReadPins pins;
  std::optional<SignerIdentity> stubSigner;  // the running stub's own signer; none when the stub is unsigned
  // A hash that comes with the download itself (a smart-update answer's
  // SHA-256): required in addition to the pins.
  std::wstring extraSha256;
};

enum class FileRole { kInstaller, kInstallHandler, kSmartUpdateOffer };

enum class TrustVerdict {
  kAccepted,            // passes every rule that applies
  kAcceptedUnpinned,    // unsigned stub and no pins: only the signature was checked (log a warning)
  kBrokenPins,          // the manifest's <Trust> cannot be read
  kBadSignature,        // no signature, or one the system does not accept
  kSignerNotPinned,     // signed, but not by a pinned signer
  kSubjectMismatch,     // no signer pinned, and not signed by the stub's own subject
  kHashMismatch,        // a pinned or given hash differs
  kSizeMismatch,        // a pinned size differs
};

// The rules, in order:
// 1. broken pins refuse everything; a file whose signature is not intact and
//    trusted (signatureResult != 0) is refused;
// 2. the role's pinned file (installer, install handler) must match in size
//    and hash when pinned; the smart-update offer has no file pin but must
//    match `extraSha256` when that is given;
// 3. when signers are pinned, the file's signer must be one of them (by
//    thumbprint);
// 4. with no signer pinned: a signed stub requires the same subject as its
//    own signer; an unsigned stub accepts the file (kAcceptedUnpinned) only
//    when nothing at all is pinned and the role is not a smart-update offer
//    (an offer always needs a pinned signer or the stub's subject).
TrustVerdict JudgeFile(const TrustContext& context, FileRole role, const FileFacts& facts);

// For the trace log: "accepted", "signer not pinned", ...
const wchar_t* VerdictText(TrustVerdict verdict);
inline bool IsAccepted(TrustVerdict v) { return v == TrustVerdict::kAccepted || v == TrustVerdict::kAcceptedUnpinned; }
