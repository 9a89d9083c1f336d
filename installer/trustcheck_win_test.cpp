// The facts the trust rules judge, read from the test programs the build
// signs with its throwaway certificate (tests/artifacts, with signer.pem).
#include "installer/trustcheck_win.h"

#include <gtest/gtest.h>

#include <string>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/strings.h"
#include "foundation/win.h"
#include "installer/sha256.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/tracecapture.h"

namespace {

using config_test::FakeEnvironment;

const wchar_t* const kTestSubject = L"CN=DownloadStub test signer";

// Only a–f are raised, which is enough for hexadecimal digests.
std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'f') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

// The hash of bytes read separately, in the same upper-case form as FileFacts::sha256.
std::wstring HashOf(const std::string& bytes) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return Upper(Sha256::Hex(hash.Final()));
}

// A base64 decoder written apart from PemCertificate, so the expected values do not come from the
// code under test. Characters outside the alphabet are skipped.
std::string DecodeBase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else continue;  // line breaks and padding
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The SHA-256 of the build's signing certificate, from its PEM file: what
// the reader must find as the signed programs' thumbprint.
std::wstring TestSignerThumbprint() {
  const std::string pem = testutil::ReadFileBytes(testartifacts::Path(L"signer.pem"));
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const size_t from = pem.find(begin);
  // END is searched for from the start, not after BEGIN; for this single-certificate file the
  // result is the same.
  const size_t to = pem.find("-----END CERTIFICATE-----");
  EXPECT_TRUE(from != std::string::npos && to != std::string::npos) << "signer.pem holds a certificate";
  // The empty thumbprint returned here makes the size check below fail instead of comparing
  // against garbage.
  if (from == std::string::npos || to == std::string::npos) return std::wstring();
  return HashOf(DecodeBase64(pem.substr(from + begin.size(), to - from - begin.size())));
}

TEST(ReadFileFacts, TheSignatureTheSignerAndTheHeldBytes) {
  struct Case {
    const wchar_t* file;
    LONG signature;
    // A row's signer flag is checked only when true; the tampered rows assert nothing about a
    // signer.
    bool signer;  // the signer is read (a changed file's signature still names it, but it is refused anyway)
  };
  // Each program appears signed, unsigned and changed after signing, with the signature result it
  // must get.
  const Case cases[] = {
      {L"TestInstaller.exe", ERROR_SUCCESS, true},
      {L"TestInstaller-unsigned.exe", TRUST_E_NOSIGNATURE, false},
      {L"TestInstaller-tampered.exe", TRUST_E_BAD_DIGEST, false},
      {L"TestInstallHandler.dll", ERROR_SUCCESS, true},
      {L"TestInstallHandler-unsigned.dll", TRUST_E_NOSIGNATURE, false},
      {L"TestInstallHandler-tampered.dll", TRUST_E_BAD_DIGEST, false},
  };
  const std::wstring thumbprint = TestSignerThumbprint();
  // 64 hex digits; an empty thumbprint from a missing marker stops the test here.
  ASSERT_EQ(thumbprint.size(), 64u);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(c.file));
    const std::wstring path = testartifacts::Path(c.file);
    const std::string bytes = testutil::ReadFileBytes(path);
    ASSERT_FALSE(bytes.empty());
    const HeldFile held(path);
    ASSERT_TRUE(held.IsOpen());
    // The position the handle is left at must not matter.
    ::SetFilePointer(held.Handle(), 100, nullptr, FILE_BEGIN);
    const FileFacts facts = ReadFileFacts(held);
    EXPECT_EQ(facts.signatureResult, static_cast<int32_t>(c.signature));
    // The hash must cover the whole file, compared with the bytes read through a separate path.
    EXPECT_EQ(facts.sha256, HashOf(bytes));
    EXPECT_EQ(facts.size, bytes.size());
    if (c.signer) {
      ASSERT_TRUE(facts.signer);
      EXPECT_EQ(facts.signer->thumbprint, thumbprint);
      EXPECT_EQ(facts.signer->subject, kTestSubject);
    } else if (c.signature == TRUST_E_NOSIGNATURE) {
      EXPECT_FALSE(facts.signer);
    }
    // Read twice through the same handle: the same facts.
    const FileFacts again = ReadFileFacts(held);
    EXPECT_EQ(again.sha256, facts.sha256);
    EXPECT_EQ(again.signatureResult, facts.signatureResult);
  }
}

TEST(SignerOfCertificate, ReadsTheCertificateFileInEitherForm) {
  const std::string pem = testutil::ReadFileBytes(testartifacts::Path(L"signer.pem"));
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const size_t from = pem.find(begin);
  // The DER form is the base64 between the two markers, decoded by the test's own decoder.
  const std::string der = DecodeBase64(pem.substr(from + begin.size(), pem.find("-----END") - from - begin.size()));
  const std::wstring thumbprint = TestSignerThumbprint();
  // PEM, raw DER, and PEM after other text; the BEGIN marker is found anywhere in the bytes.
  for (const std::string& bytes : {pem, der, "some text before\r\n" + pem}) {
    const std::optional<SignerIdentity> signer = SignerOfCertificate(bytes);
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->thumbprint, thumbprint);
    EXPECT_EQ(signer->subject, kTestSubject);
  }
  // Empty bytes fail on der.empty. Text without markers and half a DER certificate are taken as
  // DER and rejected by crypt32. An executable also holds no certificate at its start.
  for (const std::string& bytes : {std::string(), std::string("not a certificate"), der.substr(0, der.size() / 2),
                                   testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe"))}) {
    // The byte count tells which input failed.
    EXPECT_FALSE(SignerOfCertificate(bytes)) << bytes.size();
  }
}

TEST(ReadFileFacts, AFileThatIsNotThereHasNoFacts) {
  testutil::TempFolder folder;
  // A HeldFile of a missing path is constructed but not open.
  const HeldFile missing(folder.file(L"missing.exe"));
  ASSERT_FALSE(missing.IsOpen());
  const FileFacts facts = ReadFileFacts(missing);
  // Nonzero means either the open error as an HRESULT or E_FAIL.
  EXPECT_NE(facts.signatureResult, 0);
  EXPECT_FALSE(facts.signer);
  EXPECT_TRUE(facts.sha256.empty());
}

// OwnSigner reads the unsigned test program, gets a nonzero result and so returns none.
TEST(OwnSigner, AnUnsignedProgramHasNone) {
  // The test program itself is built unsigned.
  EXPECT_FALSE(OwnSigner());
}

TEST(MakeTrustContext, ThePinsAndATakenOffersHash) {
  // 64 'C's form a valid upper-case hash.
  const std::wstring hash(64, L'C');
  struct Case {
    const char* what;
    const wchar_t* taken;  // null: setting absent
    std::wstring offerHash;
    std::wstring extra;
  };
  // extraSha256 is set only when the taken setting is exactly "1" and the offer hash is not empty.
  const Case cases[] = {
      {"no offer taken", nullptr, hash, L""},
      {"an offer taken with its hash", L"1", hash, hash},
      {"an offer taken without a hash", L"1", L"", L""},
      {"a setting that is not \"1\"", L"0", hash, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEnvironment environment;
    ProductManifest manifest(environment);
    // One Signer pin whose thumbprint is 64 'D's, with a subject.
    const std::wstring text = L"<DownloadManager><Trust><Signer thumbprint=\"" + std::wstring(64, L'D') +
                              L"\" subject=\"CN=X\"/></Trust></DownloadManager>";
    ASSERT_NE(manifest.Parse(text.c_str()), nullptr);
    if (c.taken) manifest.SetSetting(kOfferTakenSetting, c.taken);
    // The offer hash is set in every case, so only the taken setting decides.
    manifest.SetSetting(kOfferHashSetting, c.offerHash);
    const TrustContext context = MakeTrustContext(manifest);
    EXPECT_FALSE(context.pins.broken);
    ASSERT_EQ(context.pins.pins.signers.size(), 1u);
    EXPECT_EQ(context.pins.pins.signers[0].subject, L"CN=X");
    // The test program is unsigned, so every context built here has no stub signer.
    EXPECT_FALSE(context.stubSigner) << "the test program is unsigned";
    EXPECT_EQ(context.extraSha256, c.extra);
  }
}

// The whole check on the real signed, unsigned and changed programs, with
// the pins a vendor could stamp.
TEST(CheckHeldFile, JudgesTheRealFilesAgainstThePins) {
  const std::wstring thumbprint = TestSignerThumbprint();
  const std::string installerBytes = testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe"));
  const std::wstring installerHash = HashOf(installerBytes);
  const SignerIdentity testSigner{thumbprint, kTestSubject};
  // Same subject as the test signer but a different thumbprint.
  const SignerIdentity otherSigner{std::wstring(64, L'E'), kTestSubject};

  // A default TrustContext has no pins, no stub signer and no extra hash; each context adds one
  // thing to that.
  TrustContext pinnedSigner;
  pinnedSigner.pins.pins.signers = {testSigner};
  TrustContext otherPinned;
  otherPinned.pins.pins.signers = {otherSigner};
  TrustContext installerPinned = pinnedSigner;
  installerPinned.pins.pins.installer = FilePin{installerHash, installerBytes.size()};
  TrustContext wrongSize = pinnedSigner;
  // One byte more than the real file, so the size check must refuse before the hash is compared.
  wrongSize.pins.pins.installer = FilePin{installerHash, installerBytes.size() + 1};
  TrustContext stubSameSubject;
  // With no pins, a signed stub is compared by subject only, so a different thumbprint still
  // passes.
  stubSameSubject.stubSigner = otherSigner;
  TrustContext stubOtherSubject;
  // The same thumbprint does not help when the subject differs.
  stubOtherSubject.stubSigner = SignerIdentity{thumbprint, L"CN=Someone Else"};
  const TrustContext unsignedStub;

  struct Case {
    const char* what;
    const TrustContext* context;
    FileRole role;
    const wchar_t* file;
    TrustVerdict verdict;
    uint32_t level;  // of the check's trace line
  };
  // Case order traced through JudgeFile: a role with no file pin falls through to the signer pins;
  // a signature failure is found before any pin; offers are never accepted unpinned.
  const Case cases[] = {
      {"pinned signer", &pinnedSigner, FileRole::kInstaller, L"TestInstaller.exe", TrustVerdict::kAccepted, TRACE_INFO},
      {"another signer pinned", &otherPinned, FileRole::kInstaller, L"TestInstaller.exe",
       TrustVerdict::kSignerNotPinned, TRACE_ERROR},
      {"installer pinned", &installerPinned, FileRole::kInstaller, L"TestInstaller.exe", TrustVerdict::kAccepted,
       TRACE_INFO},
      {"installer pin against the handler's role", &installerPinned, FileRole::kInstallHandler,
       L"TestInstallHandler.dll", TrustVerdict::kAccepted, TRACE_INFO},
      {"another file at the installer's pin", &installerPinned, FileRole::kInstaller, L"TestInstallHandler.dll",
       TrustVerdict::kSizeMismatch, TRACE_ERROR},
      {"pinned size differs", &wrongSize, FileRole::kInstaller, L"TestInstaller.exe", TrustVerdict::kSizeMismatch,
       TRACE_ERROR},
      {"changed after signing", &installerPinned, FileRole::kInstaller, L"TestInstaller-tampered.exe",
       TrustVerdict::kBadSignature, TRACE_ERROR},
      {"stub of the same subject", &stubSameSubject, FileRole::kInstallHandler, L"TestInstallHandler.dll",
       TrustVerdict::kAccepted, TRACE_INFO},
      {"stub of another subject", &stubOtherSubject, FileRole::kInstaller, L"TestInstaller.exe",
       TrustVerdict::kSubjectMismatch, TRACE_ERROR},
      {"unsigned stub, nothing pinned", &unsignedStub, FileRole::kInstaller, L"TestInstaller.exe",
       TrustVerdict::kAcceptedUnpinned, TRACE_WARN},
      {"unsigned stub, unsigned file", &unsignedStub, FileRole::kInstaller, L"TestInstaller-unsigned.exe",
       TrustVerdict::kBadSignature, TRACE_ERROR},
      {"unsigned stub, an offer", &unsignedStub, FileRole::kSmartUpdateOffer, L"TestInstaller.exe",
       TrustVerdict::kSignerNotPinned, TRACE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HeldFile held(testartifacts::Path(c.file));
    ASSERT_TRUE(held.IsOpen());
    // Captures the trace at the level the case expects.
    testutil::TraceCapture trace(c.level);
    EXPECT_EQ(CheckHeldFile(*c.context, c.role, held), c.verdict);
    // One line at the verdict's level names the file, the verdict and the signer.
    EXPECT_EQ(trace.CountLinesContaining(L"CheckHeldFile() " + held.Path() + L" "), 1u);
    EXPECT_TRUE(trace.Any(VerdictText(c.verdict)));
    // Names without '-' are the signed files, whose trace line must carry the signer's thumbprint.
    if (std::wstring(c.file).find(L'-') == std::wstring::npos) {
      EXPECT_TRUE(trace.Any(thumbprint));
    }
  }
}

}  // namespace
