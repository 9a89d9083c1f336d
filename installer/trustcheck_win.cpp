/*
 * Reads from the system the facts that the trust rules judge. ReadFileFacts hashes a held file
 * through its handle, rewinds it and asks VerifyFileSignature for the signature result. The
 * callback it passes pulls the first signer's leaf certificate out of the verification state. A
 * certificate's identity is the upper-case SHA-256 of its encoded bytes together with its X.500
 * subject text, whether it comes from a signature or from a certificate file. OwnSigner applies
 * the same reading to the running image, MakeTrustContext joins that with the manifest's pins and
 * a taken offer's hash, and CheckHeldFile judges one file and writes one trace line.
 */
#include "installer/trustcheck_win.h"

// The trust headers need the types of <windows.h> first.
#include "foundation/win.h"

#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <vector>

#include "config/product_manifest.h"
#include "foundation/trace.h"
#include "installer/sha256.h"

namespace {

// Any a–f digits from Sha256::Hex are raised to upper case, so thumbprints and file hashes take
// the same form as the pins, which ReadHash upper-cases.
std::wstring UpperHex(const Sha256::Digest& digest) {
  std::wstring hex = Sha256::Hex(digest);
  for (wchar_t& c : hex) {
    if (c >= L'a' && c <= L'f') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return hex;
}

// SHA-256 and size of everything the handle holds, read from its start.
bool HashHeldBytes(HANDLE file, std::wstring& sha256, uint64_t& size) {
  // An offset of 0 can come back looking like INVALID_SET_FILE_POINTER, so a failure is reported
  // only when GetLastError is also nonzero.
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) {
    return false;
  }
  Sha256 hash;
  // The file is read in 64 KiB blocks until ReadFile reports zero bytes, which is end of file. The
  // bytes counted become the size, so the size and the hash always describe the same bytes.
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    DWORD read = 0;
    // A failed read leaves sha256 and size unset; ReadFileFacts then records GetLastError and
    // clears the hash.
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return false;
    if (read == 0) break;
    hash.Update(buffer.data(), read);
    total += read;
  }
  sha256 = UpperHex(hash.Final());
  size = total;
  return true;
}

// crypt32 is no KnownDLL: what is needed of it is taken from the system
// folder only, at run time, so no copy beside the program can stand in for
// it. Null when the system cannot give `name`.
FARPROC Crypt32Function(const char* name) {
  // The library is loaded once, on the first call, as a function-local static, and nothing here
  // frees it, so the addresses taken from it stay usable.
  static const HMODULE crypt32 = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return crypt32 ? ::GetProcAddress(crypt32, name) : nullptr;
}

using CertNameToStrWFunction = DWORD(WINAPI*)(DWORD, PCERT_NAME_BLOB, DWORD, LPWSTR, DWORD);
CertNameToStrWFunction CertNameToText() {
  // Resolved once; null when crypt32 or the export is missing, which SubjectOf turns into an empty
  // subject.
  static const auto function = reinterpret_cast<CertNameToStrWFunction>(Crypt32Function("CertNameToStrW"));
  return function;
}

std::wstring SubjectOf(PCCERT_CONTEXT certificate) {
  const CertNameToStrWFunction toText = CertNameToText();
  if (!toText) return std::wstring();
  CERT_NAME_BLOB* subject = &certificate->pCertInfo->Subject;
  // A first call with no buffer returns the length needed in characters, the terminating zero
  // included. A length of 1 is only that zero, so the subject is empty.
  const DWORD length = toText(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, 0);
  if (length <= 1) return std::wstring();
  std::wstring text(length, L'\0');
  // written also counts the zero: for example 20 written leaves 19 characters after the resize.
  const DWORD written = toText(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, &text[0], length);
  text.resize(written > 0 ? written - 1 : 0);  // without its terminating zero
  return text;
}

SignerIdentity IdentityOf(PCCERT_CONTEXT certificate) {
  Sha256 hash;
  // The thumbprint hashes the whole encoded certificate, so the same certificate read from a
  // signature or from a PEM or DER file gets the same thumbprint.
  hash.Update(certificate->pbCertEncoded, certificate->cbCertEncoded);
  return SignerIdentity{UpperHex(hash.Final()), SubjectOf(certificate)};
}

// The leaf certificate of the first signer of what WinVerifyTrust just
// verified (its state still open).
std::optional<SignerIdentity> SignerOf(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = ::WTHelperProvDataFromStateData(state);
  if (!data) return std::nullopt;
  // Signer index 0 and not a countersigner; certificate 0 of that signer's chain is the leaf.
  CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  if (!signer) return std::nullopt;
  CRYPT_PROVIDER_CERT* leaf = ::WTHelperGetProvCertFromChain(signer, 0);
  if (!leaf || !leaf->pCert || !leaf->pCert->pbCertEncoded) return std::nullopt;
  return IdentityOf(leaf->pCert);
}

// The DER bytes of the first certificate of PEM text; `bytes` themselves
// when they hold none (taken as DER).
std::string PemCertificate(const std::string& bytes) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const size_t from = bytes.find(begin);
  // The END marker is searched for only after BEGIN. If either marker is missing, the bytes are
  // returned as they are and parsed as DER.
  const size_t to = from == std::string::npos ? from : bytes.find("-----END CERTIFICATE-----", from);
  if (to == std::string::npos) return bytes;
  std::string der;
  uint32_t bits = 0;
  int count = 0;
  // Base64 digits are decoded by hand. Each digit adds 6 bits, and whenever 8 or more bits are
  // waiting, the top 8 leave as one byte, so four digits give three bytes. Older bits may shift
  // off the top of `bits`, but only the low ones are ever read.
  for (size_t i = from + begin.size(); i < to; ++i) {
    const char c = bytes[i];
    const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A zero char is left out explicitly because strchr would match the alphabet's terminating
    // zero.
    const char* digit = c ? std::strchr(digits, c) : nullptr;
    if (!digit) continue;  // line breaks and padding
    bits = (bits << 6) | static_cast<uint32_t>(digit - digits);
    count += 6;
    if (count >= 8) {
      count -= 8;
      der.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return der;
}

// Gives the role's name for the trace line; any value outside the enum prints as "file".
const wchar_t* RoleText(FileRole role) {
  switch (role) {
    case FileRole::kInstaller: return L"installer";
    case FileRole::kInstallHandler: return L"install handler";
    case FileRole::kSmartUpdateOffer: return L"smart-update offer";
  }
  return L"file";
}

}  // namespace

// A file that never opened yields only a failing signatureResult: its open error as an HRESULT, or
// E_FAIL when none was recorded. The hash and signer stay empty.
FileFacts ReadFileFacts(const HeldFile& file) {
  FileFacts facts;
  if (!file.IsOpen()) {
    facts.signatureResult = file.OpenError() ? static_cast<int32_t>(HRESULT_FROM_WIN32(file.OpenError()))
                                             : static_cast<int32_t>(E_FAIL);
    return facts;
  }
  // The error is forced nonzero, because a nonzero result is what marks the file as refused, and
  // any partial hash is cleared.
  if (!HashHeldBytes(file.Handle(), facts.sha256, facts.size)) {
    facts.signatureResult = static_cast<int32_t>(HRESULT_FROM_WIN32(::GetLastError()));
    if (facts.signatureResult == 0) facts.signatureResult = static_cast<int32_t>(E_FAIL);
    facts.sha256.clear();
    return facts;
  }
  // The trust provider reads from the handle's position: from the start.
  ::SetFilePointer(file.Handle(), 0, nullptr, FILE_BEGIN);
  // The signer is stored whatever the result is; JudgeFile refuses any nonzero result before it
  // looks at the signer.
  facts.signatureResult = VerifyFileSignature(file.Path(), file.Handle(), [&facts](HANDLE state) {
    if (state) facts.signer = SignerOf(state);
  });
  return facts;
}

std::optional<SignerIdentity> SignerOfCertificate(const std::string& bytes) {
  const std::string der = PemCertificate(bytes);
  using Create = PCCERT_CONTEXT(WINAPI*)(DWORD, const BYTE*, DWORD);
  using Free = BOOL(WINAPI*)(PCCERT_CONTEXT);
  static const auto create = reinterpret_cast<Create>(Crypt32Function("CertCreateCertificateContext"));
  static const auto free = reinterpret_cast<Free>(Crypt32Function("CertFreeCertificateContext"));
  // With no crypt32 functions or no bytes there is no identity. The context is freed only after
  // the identity has been copied out of it.
  if (!create || !free || der.empty()) return std::nullopt;
  const PCCERT_CONTEXT certificate =
      create(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!certificate) return std::nullopt;
  SignerIdentity identity = IdentityOf(certificate);
  free(certificate);
  return identity;
}

std::optional<SignerIdentity> OwnSigner() {
  // 32768 characters is the longest extended-length path. A returned length equal to the buffer
  // size means truncation, so no signer is given.
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return std::nullopt;
  path.resize(length);
  const HeldFile self(path);
  FileFacts facts = ReadFileFacts(self);
  // Any nonzero result (unsigned, changed or unverifiable) gives no own signer, so such a stub is
  // judged as unsigned.
  if (facts.signatureResult != 0) return std::nullopt;
  return facts.signer;
}

TrustContext MakeTrustContext(const ProductManifest& manifest) {
  TrustContext context;
  context.pins = ReadTrustPins(manifest);
  context.stubSigner = OwnSigner();
  // Only the exact value "1" adds the offer's hash. An empty offer hash leaves extraSha256 empty,
  // and JudgeFile then ignores it.
  if (manifest.GetSetting(kOfferTakenSetting) == L"1") context.extraSha256 = manifest.GetSetting(kOfferHashSetting);
  // Pins that cannot be read make JudgeFile answer kBrokenPins for every file.
  if (context.pins.broken) Trace(TRACE_ERROR, L"Error: Check the Manifest\n Its Trust pins cannot be read\n");
  return context;
}

TrustVerdict CheckHeldFile(const TrustContext& context, FileRole role, const HeldFile& file) {
  const FileFacts facts = ReadFileFacts(file);
  const TrustVerdict verdict = JudgeFile(context, role, facts);
  // Refusals are logged at Error, kAcceptedUnpinned at Warn, and other acceptances at Info.
  const uint32_t level =
      !IsAccepted(verdict) ? TRACE_ERROR : verdict == TrustVerdict::kAcceptedUnpinned ? TRACE_WARN : TRACE_INFO;
  // A missing signer prints as "none", with "-" for its thumbprint.
  Trace(level, L"CheckHeldFile() %s (%s) - %s; signature 0x%08lX, signer %s [%s], SHA-256 %s, %I64u bytes",
        file.Path().c_str(), RoleText(role), VerdictText(verdict), static_cast<unsigned long>(facts.signatureResult),
        facts.signer ? facts.signer->subject.c_str() : L"none",
        facts.signer ? facts.signer->thumbprint.c_str() : L"-", facts.sha256.c_str(),
        static_cast<unsigned long long>(facts.size));
  return verdict;
}
