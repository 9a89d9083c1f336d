/*
 * Reads the manifest's trust pins and decides whether a file's facts meet them. ReadTrustPins
 * accepts one <Trust> element with file pins and at least one signer, one older hash element, or
 * both when they agree. Anything malformed marks the result broken and empties it, so JudgeFile
 * refuses every file. JudgeFile checks in a fixed order: broken pins, signature, the role's file
 * pin, a taken offer's hash, then signer pins, then the stub's publisher, and last what an
 * unsigned stub allows.
 */
#include "installer/trustpolicy.h"

#include <algorithm>

#include "config/product_manifest.h"

namespace {

const wchar_t* const kTrustElement = L"Trust";
const wchar_t* const kOlderHashElement = L"InstallerSHA256";

bool IsHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

// Raises every ASCII letter, not only a–f.
std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

// Exactly 64 hexadecimal digits of either case, upper-cased; none otherwise.
std::optional<std::wstring> ReadHash(const std::wstring& text) {
  // 63 or 65 digits, or any non-hex character such as a space, give none.
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), IsHexDigit)) return std::nullopt;
  return Upper(text);
}

std::wstring TrimSpace(const std::wstring& text) {
  const auto isSpace = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
  size_t b = 0;
  size_t e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Decimal digits only, without overflow.
std::optional<uint64_t> ReadSize(const std::wstring& text) {
  // A 64-bit value has at most 20 digits. For "18446744073709551616", value is 1844674407370955161
  // at the last digit and exceeds (UINT64_MAX - 6) / 10, so the result is none.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - L'0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// <Installer sha256="..." size="..."/>: both attributes required, nothing
// inside.
std::optional<FilePin> ReadFilePin(const XmlNode& element) {
  const std::wstring* hash = element.AttributeValue(L"sha256");
  const std::wstring* size = element.AttributeValue(L"size");
  // Exactly two attributes, so any extra attribute refuses the pin.
  if (!hash || !size || element.ChildCount() != 0 || element.Attributes().size() != 2) return std::nullopt;
  std::optional<std::wstring> sha256 = ReadHash(*hash);
  std::optional<uint64_t> bytes = ReadSize(*size);
  if (!sha256 || !bytes) return std::nullopt;
  return FilePin{*sha256, bytes};
}

std::optional<SignerIdentity> ReadSigner(const XmlNode& element) {
  const std::wstring* thumbprint = element.AttributeValue(L"thumbprint");
  const std::wstring* subject = element.AttributeValue(L"subject");
  // The subject is optional; the attribute count must match what was found, so an unknown
  // attribute refuses the signer.
  if (!thumbprint || element.ChildCount() != 0) return std::nullopt;
  const size_t known = 1 + (subject ? 1 : 0);
  if (element.Attributes().size() != known) return std::nullopt;
  std::optional<std::wstring> hex = ReadHash(*thumbprint);
  if (!hex) return std::nullopt;
  return SignerIdentity{*hex, subject ? *subject : std::wstring()};
}

// False for anything in <Trust> that is not one of its three children, read
// cleanly, each file pin at most once and at least one signer. A pin that
// cannot be read must not silently become no pin.
bool ReadTrustElement(const XmlNode& trust, TrustPins& pins) {
  if (!trust.Attributes().empty()) return false;
  for (const XmlNode* child : trust.Children()) {
    // Comments are skipped; any other node that is not an element refuses the whole <Trust>.
    if (child->kind == XmlNodeKind::Comment) continue;
    if (child->kind != XmlNodeKind::Element) return false;
    if (child->name == L"Installer" || child->name == L"InstallHandler") {
      std::optional<FilePin>& slot = child->name == L"Installer" ? pins.installer : pins.installHandler;
      // A second Installer or InstallHandler pin is refused rather than replacing the first.
      if (slot) return false;
      slot = ReadFilePin(*child);
      if (!slot) return false;
    } else if (child->name == L"Signer") {
      std::optional<SignerIdentity> signer = ReadSigner(*child);
      if (!signer) return false;
      pins.signers.push_back(*signer);
    } else {
      return false;
    }
  }
  // File pins without any Signer leave the element broken.
  return !pins.signers.empty();
}

// An empty first hash never matches, so an empty pin or extra hash cannot match a file whose hash
// could not be read.
bool SameHash(const std::wstring& a, const std::wstring& b) { return !a.empty() && Upper(a) == Upper(b); }

}  // namespace

ReadPins ReadTrustPins(const ProductManifest& manifest) {
  ReadPins result;
  const std::vector<XmlNode*> trust = manifest.ChildrenNamed(kTrustElement);
  const std::vector<XmlNode*> older = manifest.ChildrenNamed(kOlderHashElement);
  // Two of either element is broken.
  if (trust.size() > 1 || older.size() > 1) {
    result.broken = true;
  } else if (!trust.empty() && !ReadTrustElement(*trust.front(), result.pins)) {
    result.broken = true;
  } else if (!older.empty()) {
    // The older element allowed white space around the digits.
    const std::optional<std::wstring> hash = ReadHash(TrimSpace(older.front()->value));
    if (!hash) {
      result.broken = true;
    } else if (!result.pins.installer) {
      result.pins.installer = FilePin{*hash, std::nullopt};
    } else if (result.pins.installer->sha256 != *hash) {
      result.broken = true;  // two pins that disagree vouch for neither
    }
  }
  // Half-read pins are dropped entirely.
  if (result.broken) result.pins = TrustPins{};
  return result;
}

TrustVerdict JudgeFile(const TrustContext& context, FileRole role, const FileFacts& facts) {
  if (context.pins.broken) return TrustVerdict::kBrokenPins;
  if (facts.signatureResult != 0) return TrustVerdict::kBadSignature;

  const TrustPins& pins = context.pins.pins;
  // An offer has no file pin, so filePin stays null for it.
  const std::optional<FilePin>* filePin = nullptr;
  if (role == FileRole::kInstaller) filePin = &pins.installer;
  if (role == FileRole::kInstallHandler) filePin = &pins.installHandler;
  if (filePin && *filePin) {
    const FilePin& pin = **filePin;
    // Size is checked before hash, so a wrong-size file reports kSizeMismatch even when its hash
    // differs too.
    if (pin.size && *pin.size != facts.size) return TrustVerdict::kSizeMismatch;
    if (!SameHash(pin.sha256, facts.sha256)) return TrustVerdict::kHashMismatch;
  }
  // A taken offer's hash binds every role.
  if (!context.extraSha256.empty() && !SameHash(context.extraSha256, facts.sha256)) {
    return TrustVerdict::kHashMismatch;
  }

  // When any signer is pinned, the file must also carry one of those thumbprints; a matching file
  // pin alone is not enough.
  if (!pins.signers.empty()) {
    if (!facts.signer) return TrustVerdict::kSignerNotPinned;
    const std::wstring thumbprint = Upper(facts.signer->thumbprint);
    const bool pinned = std::any_of(pins.signers.begin(), pins.signers.end(), [&](const SignerIdentity& s) {
      return !s.thumbprint.empty() && Upper(s.thumbprint) == thumbprint;
    });
    return pinned ? TrustVerdict::kAccepted : TrustVerdict::kSignerNotPinned;
  }
  if (context.stubSigner) {
    // The stub's own signature vouches for its manifest; the same publisher
    // vouches for the file.
    if (!facts.signer || facts.signer->subject.empty() || facts.signer->subject != context.stubSigner->subject) {
      return TrustVerdict::kSubjectMismatch;
    }
    return TrustVerdict::kAccepted;
  }
  // An unsigned stub: its manifest vouches for nothing beyond what it pins.
  if (filePin && *filePin) return TrustVerdict::kAccepted;  // the exact file pinned
  // Only when pins.Any() is false and the role is not an offer is a file accepted unpinned.
  if (!pins.Any() && role != FileRole::kSmartUpdateOffer) return TrustVerdict::kAcceptedUnpinned;
  return TrustVerdict::kSignerNotPinned;
}

const wchar_t* VerdictText(TrustVerdict verdict) {
  switch (verdict) {
    case TrustVerdict::kAccepted: return L"accepted";
    case TrustVerdict::kAcceptedUnpinned: return L"accepted without a pin (unsigned stub)";
    case TrustVerdict::kBrokenPins: return L"the manifest's pins cannot be read";
    case TrustVerdict::kBadSignature: return L"no trusted signature";
    case TrustVerdict::kSignerNotPinned: return L"signer not pinned";
    case TrustVerdict::kSubjectMismatch: return L"not signed by the stub's publisher";
    case TrustVerdict::kHashMismatch: return L"hash differs from the pin";
    case TrustVerdict::kSizeMismatch: return L"size differs from the pin";
  }
  return L"unknown";
}
