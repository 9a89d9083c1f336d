/*
 * Tests for the trust policy, in two parts. ReadTrustPins is fed small manifests built by PinsOf,
 * and each result is checked for brokenness, for which pins came out and for how they were
 * normalised. JudgeFile is driven by a table that pairs TrustPins, a broken flag, the stub's
 * signer, an extra hash and a role with FileFacts and the expected verdict. A last test chains the
 * two, so pins read from XML reach the judgement unchanged.
 */
#include "installer/trustpolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/strings.h"

namespace {

using config_test::FakeEnvironment;

// kHashA and kHashB are well-formed 64-digit upper-case hashes that differ only in their last
// digit, so a comparison that stopped short of the end would take them as equal.
const std::wstring kHashA(64, L'A');
const std::wstring kHashB = std::wstring(63, L'A') + L'B';
// Both thumbprints have the required 64 hex digits and both hold letters, so Lower gives each a
// distinct lower-case form for the case-blind checks.
const std::wstring kPrintA = L"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::wstring kPrintB = L"FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";
// kSubjectA is also the subject of the stub's signer in the judgement table (stubA pairs it with
// kPrintB), which lets the subject rule accept a file whose certificate differs from the stub's.
const std::wstring kSubjectA = L"CN=Fjord Software, O=Fjord Software";
const std::wstring kSubjectB = L"CN=Someone Else";

// Lowers only ASCII A to Z, which covers hex digits; it supplies lower-case hashes and thumbprints
// to show that reading upper-cases them and judging ignores case.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// The pins of a manifest whose root holds `elements`.
ReadPins PinsOf(const std::wstring& elements) {
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  // The ProductData element with a Name gives a root that parses; the elements under test sit
  // beside it as direct children of the root, which is where the pins are read from.
  const std::wstring text = L"<DownloadManager><ProductData><Name>P</Name></ProductData>" + elements +
                            L"</DownloadManager>";
  // EXPECT_NE does not abort, so a parse failure is reported with the XML shown and ReadTrustPins
  // still runs.
  EXPECT_NE(manifest.Parse(text.c_str()), nullptr) << Basalt::WideToUtf8(text);
  return ReadTrustPins(manifest);
}

// Values are inserted raw, so a subject holding & or quotes must be passed already escaped, as the
// first test does.
std::wstring SignerElement(const std::wstring& thumbprint, const std::wstring& subject) {
  return L"<Signer thumbprint=\"" + thumbprint + L"\" subject=\"" + subject + L"\"/>";
}

// One Trust element with every kind of pin. The installer's hash and the first thumbprint are
// written in lower case and must come back upper-cased. A size of 0 is still a pin, and the second
// signer's escaped subject must come back unescaped.
TEST(ReadTrustPins, ReadsEveryPinOfTheTrustElement) {
  const ReadPins read =
      PinsOf(L"<Trust><Installer sha256=\"" + Lower(kHashA) + L"\" size=\"123456\"/><InstallHandler sha256=\"" +
             kHashB + L"\" size=\"0\"/>" + SignerElement(Lower(kPrintA), kSubjectA) +
             SignerElement(kPrintB, L"CN=A &amp; B, O=&quot;Q&quot;") + L"</Trust>");
  ASSERT_FALSE(read.broken);
  ASSERT_TRUE(read.pins.installer);
  EXPECT_EQ(read.pins.installer->sha256, kHashA) << "upper-cased";
  EXPECT_EQ(read.pins.installer->size, std::optional<uint64_t>(123456));
  ASSERT_TRUE(read.pins.installHandler);
  EXPECT_EQ(read.pins.installHandler->sha256, kHashB);
  EXPECT_EQ(read.pins.installHandler->size, std::optional<uint64_t>(0));
  // Signers keep their document order.
  ASSERT_EQ(read.pins.signers.size(), 2u);
  EXPECT_EQ(read.pins.signers[0].thumbprint, kPrintA);
  EXPECT_EQ(read.pins.signers[0].subject, kSubjectA);
  EXPECT_EQ(read.pins.signers[1].subject, L"CN=A & B, O=\"Q\"");
}

// Every broken case also expects no installer, no handler and no signer, so a broken read must
// leave the pins empty rather than partly filled.
TEST(ReadTrustPins, WhatAManifestPinsOrNot) {
  struct Case {
    const char* what;
    std::wstring elements;
    bool broken;
    bool installer;
    bool handler;
    size_t signers;
  };
  const std::wstring signer = SignerElement(kPrintA, kSubjectA);
  const std::wstring installer = L"<Installer sha256=\"" + kHashA + L"\" size=\"10\"/>";
  // A subject is optional but a thumbprint is not. The older InstallerSHA256 element is trimmed of
  // white space, and it may sit beside a Trust element only when both hashes agree, ignoring case.
  // A Trust element must hold at least one signer. Anything duplicated, unknown, malformed,
  // signed, hex or too large for 64 bits breaks the whole read.
  const Case cases[] = {
      {"nothing pinned", L"", false, false, false, 0},
      {"signers only", L"<Trust>" + signer + L"</Trust>", false, false, false, 1},
      {"a signer without a subject", L"<Trust><Signer thumbprint=\"" + kPrintA + L"\"/></Trust>", false, false, false,
       1},
      {"the older hash element", L"<InstallerSHA256>" + kHashA + L"</InstallerSHA256>", false, true, false, 0},
      {"the older element with white space", L"<InstallerSHA256>\n  " + kHashA + L" \r\n</InstallerSHA256>", false,
       true, false, 0},
      {"both, agreeing", L"<Trust>" + installer + signer + L"</Trust><InstallerSHA256>" + Lower(kHashA) +
       L"</InstallerSHA256>", false, true, false, 1},
      {"a comment inside", L"<Trust><!-- renewed -->" + signer + L"</Trust>", false, false, false, 1},
      // Broken: each refuses everything.
      {"both, disagreeing", L"<Trust>" + installer + signer + L"</Trust><InstallerSHA256>" + kHashB +
       L"</InstallerSHA256>", true, false, false, 0},
      {"an empty trust element", L"<Trust/>", true, false, false, 0},
      {"file pins without a signer", L"<Trust>" + installer + L"</Trust>", true, false, false, 0},
      {"two trust elements", L"<Trust>" + signer + L"</Trust><Trust>" + signer + L"</Trust>", true, false, false, 0},
      {"two older elements", L"<InstallerSHA256>" + kHashA + L"</InstallerSHA256><InstallerSHA256>" + kHashA +
       L"</InstallerSHA256>", true, false, false, 0},
      {"the installer pinned twice", L"<Trust>" + installer + installer + signer + L"</Trust>", true, false, false, 0},
      {"a short hash", L"<Trust><Installer sha256=\"" + kHashA.substr(1) + L"\" size=\"10\"/>" + signer + L"</Trust>",
       true, false, false, 0},
      {"a hash with a non-hex digit", L"<Trust><Installer sha256=\"" + kHashA.substr(1) + L"G\" size=\"10\"/>" +
       signer + L"</Trust>", true, false, false, 0},
      {"a hash with spaces", L"<Trust><Installer sha256=\" " + kHashA + L"\" size=\"10\"/>" + signer + L"</Trust>",
       true, false, false, 0},
      {"no size", L"<Trust><Installer sha256=\"" + kHashA + L"\"/>" + signer + L"</Trust>", true, false, false, 0},
      {"a negative size", L"<Trust><Installer sha256=\"" + kHashA + L"\" size=\"-1\"/>" + signer + L"</Trust>", true,
       false, false, 0},
      {"a size that overflows", L"<Trust><Installer sha256=\"" + kHashA + L"\" size=\"18446744073709551616\"/>" +
       signer + L"</Trust>", true, false, false, 0},
      {"a size in hex", L"<Trust><Installer sha256=\"" + kHashA + L"\" size=\"0x10\"/>" + signer + L"</Trust>", true,
       false, false, 0},
      {"a signer without a thumbprint", L"<Trust><Signer subject=\"" + kSubjectA + L"\"/></Trust>", true, false,
       false, 0},
      {"a thumbprint of the wrong length", L"<Trust>" + SignerElement(kPrintA + L"0", kSubjectA) + L"</Trust>", true,
       false, false, 0},
      {"an unknown child", L"<Trust>" + signer + L"<Instaler sha256=\"" + kHashA + L"\" size=\"1\"/></Trust>", true,
       false, false, 0},
      {"an unknown attribute", L"<Trust><Installer sha256=\"" + kHashA + L"\" size=\"1\" sha1=\"x\"/>" + signer +
       L"</Trust>", true, false, false, 0},
      {"the older element not a hash", L"<InstallerSHA256>not a hash</InstallerSHA256>", true, false, false, 0},
      {"the older element empty", L"<InstallerSHA256></InstallerSHA256>", true, false, false, 0},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels each failure with its case name, so failures in the table can be told
    // apart.
    SCOPED_TRACE(c.what);
    const ReadPins read = PinsOf(c.elements);
    EXPECT_EQ(read.broken, c.broken);
    EXPECT_EQ(read.pins.installer.has_value(), c.installer);
    EXPECT_EQ(read.pins.installHandler.has_value(), c.handler);
    EXPECT_EQ(read.pins.signers.size(), c.signers);
  }
  // A lower-case older element is upper-cased and carries no size; the "older hash-only pin" cases
  // below show that JudgeFile then leaves the size unchecked.
  const ReadPins older = PinsOf(L"<InstallerSHA256>" + Lower(kHashA) + L"</InstallerSHA256>");
  ASSERT_TRUE(older.pins.installer);
  EXPECT_EQ(older.pins.installer->sha256, kHashA);
  EXPECT_FALSE(older.pins.installer->size) << "the older element pins no size";
}

// The rules, each role, against facts as a file could have them.
TEST(JudgeFile, EveryRuleForEveryRole) {
  // byA is the baseline: an intact signature (result 0) by certificate A, hash kHashA, size 10.
  // Each FileFacts below copies it and changes one fact, so each verdict traces to that one
  // difference.
  const FileFacts byA{0, SignerIdentity{kPrintA, kSubjectA}, kHashA, 10};
  FileFacts byB = byA;
  byB.signer = SignerIdentity{kPrintB, kSubjectB};
  FileFacts byASubjectOnly = byA;  // another certificate with the same subject (a renewal, or a forgery)
  byASubjectOnly.signer = SignerIdentity{kPrintB, kSubjectA};
  // The signer's thumbprint and the hash in lower case, as a reader might report them, to show
  // both are compared without case.
  FileFacts lowerCase = byA;
  lowerCase.signer->thumbprint = Lower(kPrintA);
  lowerCase.sha256 = Lower(kHashA);
  FileFacts unsignedFile = byA;
  unsignedFile.signatureResult = static_cast<int32_t>(0x800B0100);  // no signature
  unsignedFile.signer.reset();
  FileFacts tampered = byA;
  tampered.signatureResult = static_cast<int32_t>(0x80096010);  // changed after signing
  FileFacts otherBytes = byA;
  otherBytes.sha256 = kHashB;
  FileFacts otherSize = byA;
  otherSize.size = 11;
  FileFacts signedWithoutSigner = byA;  // a signature the reader could not take apart
  signedWithoutSigner.signer.reset();

  // signerA pins certificate A alone. The installer and handler variants add a pin of byA's own
  // hash and size, so byA passes them while otherBytes and otherSize trip them.
  TrustPins signerA;
  signerA.signers = {SignerIdentity{kPrintA, kSubjectA}};
  TrustPins signersBAndLowerA = signerA;
  // The second pin is A's thumbprint in lower case with an empty subject. Since byA is accepted
  // against it, matching is by thumbprint alone, without case, and the pinned subject is not
  // consulted.
  signersBAndLowerA.signers = {SignerIdentity{kPrintB, kSubjectB}, SignerIdentity{Lower(kPrintA), L""}};
  TrustPins installerA = signerA;
  installerA.installer = FilePin{kHashA, 10};
  TrustPins handlerA = signerA;
  handlerA.installHandler = FilePin{kHashA, 10};
  // olderHashOnly pins no signer. With a signed stub the subject rule still applies. With an
  // unsigned stub the pins are not empty, so the kAcceptedUnpinned fallback is closed: the
  // installer passes on its hash alone, and the handler is refused.
  TrustPins olderHashOnly;
  olderHashOnly.installer = FilePin{kHashA, std::nullopt};

  // Thumbprint B under subject A, so an acceptance by subject shows the rule compares subjects,
  // not certificates.
  const std::optional<SignerIdentity> stubA = SignerIdentity{kPrintB, kSubjectA};  // renewed: same subject
  const std::optional<SignerIdentity> unsignedStub;

  using V = TrustVerdict;
  const FileRole kI = FileRole::kInstaller;
  const FileRole kH = FileRole::kInstallHandler;
  const FileRole kO = FileRole::kSmartUpdateOffer;
  struct Case {
    const char* what;
    TrustPins pins;
    bool broken;
    std::optional<SignerIdentity> stub;
    std::wstring extra;
    FileRole role;
    FileFacts facts;
    TrustVerdict verdict;
  };
  // For example, an unsigned stub with nothing pinned gets kAcceptedUnpinned for kI and kH but
  // kSignerNotPinned for kO, even when the offer's bytes match its given hash. A given hash that
  // is no hash yields kHashMismatch, not kBrokenPins.
  const Case cases[] = {
      // 1. broken pins, bad signatures
      {"broken pins refuse a good file", signerA, true, stubA, L"", kI, byA, V::kBrokenPins},
      {"broken pins refuse an offer", TrustPins{}, true, unsignedStub, L"", kO, byA, V::kBrokenPins},
      {"unsigned file", signerA, false, stubA, L"", kI, unsignedFile, V::kBadSignature},
      {"tampered file", signerA, false, stubA, L"", kH, tampered, V::kBadSignature},
      {"unsigned file, nothing pinned", TrustPins{}, false, unsignedStub, L"", kI, unsignedFile, V::kBadSignature},
      // 2. file pins
      {"installer matches its pin", installerA, false, stubA, L"", kI, byA, V::kAccepted},
      {"installer of another size", installerA, false, stubA, L"", kI, otherSize, V::kSizeMismatch},
      {"installer with other bytes", installerA, false, stubA, L"", kI, otherBytes, V::kHashMismatch},
      {"hash compared without case", installerA, false, stubA, L"", kI, lowerCase, V::kAccepted},
      {"the installer pin does not bind the handler", installerA, false, stubA, L"", kH, otherBytes, V::kAccepted},
      {"handler matches its pin", handlerA, false, stubA, L"", kH, byA, V::kAccepted},
      {"handler with other bytes", handlerA, false, stubA, L"", kH, otherBytes, V::kHashMismatch},
      {"handler of another size", handlerA, false, stubA, L"", kH, otherSize, V::kSizeMismatch},
      {"the installer pin does not bind the offer", installerA, false, stubA, L"", kO, otherBytes, V::kAccepted},
      {"the offer's own hash", signerA, false, stubA, kHashA, kO, byA, V::kAccepted},
      {"the offer's own hash, other bytes", signerA, false, stubA, kHashA, kO, otherBytes, V::kHashMismatch},
      {"the offer's hash without case", signerA, false, stubA, Lower(kHashA), kO, byA, V::kAccepted},
      {"a given hash that is no hash", signerA, false, stubA, L"junk", kO, byA, V::kHashMismatch},
      {"the older hash-only pin", olderHashOnly, false, stubA, L"", kI, otherSize, V::kAccepted},
      {"the older hash-only pin, other bytes", olderHashOnly, false, stubA, L"", kI, otherBytes, V::kHashMismatch},
      // 3. pinned signers
      {"pinned signer", signerA, false, stubA, L"", kI, byA, V::kAccepted},
      {"another signer", signerA, false, stubA, L"", kI, byB, V::kSignerNotPinned},
      {"same subject, other certificate", signerA, false, stubA, L"", kI, byASubjectOnly, V::kSignerNotPinned},
      {"a further pinned signer", signersBAndLowerA, false, stubA, L"", kI, byB, V::kAccepted},
      {"thumbprint compared without case", signersBAndLowerA, false, stubA, L"", kI, byA, V::kAccepted},
      {"thumbprint read in lower case", signerA, false, stubA, L"", kI, lowerCase, V::kAccepted},
      {"signed, signer unknown", signerA, false, stubA, L"", kI, signedWithoutSigner, V::kSignerNotPinned},
      {"offer by another signer", signerA, false, stubA, L"", kO, byB, V::kSignerNotPinned},
      {"offer by a pinned signer", signerA, false, unsignedStub, L"", kO, byA, V::kAccepted},
      {"handler by another signer", handlerA, false, stubA, L"", kH, byB, V::kSignerNotPinned},
      {"pinned signer, unsigned stub", signerA, false, unsignedStub, L"", kI, byA, V::kAccepted},
      {"other signer, unsigned stub", signerA, false, unsignedStub, L"", kI, byB, V::kSignerNotPinned},
      // 4. no signer pinned: the stub's own subject
      {"signed stub, same subject", TrustPins{}, false, stubA, L"", kI, byA, V::kAccepted},
      {"signed stub, same subject, other certificate", TrustPins{}, false, stubA, L"", kI, byASubjectOnly,
       V::kAccepted},
      {"signed stub, other subject", TrustPins{}, false, stubA, L"", kI, byB, V::kSubjectMismatch},
      {"signed stub, handler of other subject", TrustPins{}, false, stubA, L"", kH, byB, V::kSubjectMismatch},
      {"signed stub, offer of same subject", TrustPins{}, false, stubA, L"", kO, byA, V::kAccepted},
      {"signed stub, offer of other subject", TrustPins{}, false, stubA, L"", kO, byB, V::kSubjectMismatch},
      {"signed stub, signer unknown", TrustPins{}, false, stubA, L"", kI, signedWithoutSigner, V::kSubjectMismatch},
      {"signed stub, older pin, other subject", olderHashOnly, false, stubA, L"", kI, byB, V::kSubjectMismatch},
      // 4. the unsigned stub's fallback
      {"unsigned stub, nothing pinned", TrustPins{}, false, unsignedStub, L"", kI, byB, V::kAcceptedUnpinned},
      {"unsigned stub, nothing pinned, handler", TrustPins{}, false, unsignedStub, L"", kH, byB,
       V::kAcceptedUnpinned},
      {"unsigned stub, nothing pinned, offer", TrustPins{}, false, unsignedStub, L"", kO, byB, V::kSignerNotPinned},
      {"unsigned stub, offer with its hash", TrustPins{}, false, unsignedStub, kHashA, kO, byA, V::kSignerNotPinned},
      {"unsigned stub, older pin matches", olderHashOnly, false, unsignedStub, L"", kI, byB, V::kAccepted},
      {"unsigned stub, older pin, handler", olderHashOnly, false, unsignedStub, L"", kH, byB, V::kSignerNotPinned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh context, and the broken flag is set apart from the pins, so broken
    // with good pins still refuses a good file.
    TrustContext context;
    context.pins.pins = c.pins;
    context.pins.broken = c.broken;
    context.stubSigner = c.stub;
    context.extraSha256 = c.extra;
    const TrustVerdict verdict = JudgeFile(context, c.role, c.facts);
    // On a mismatch, both verdicts are printed through VerdictText.
    EXPECT_EQ(verdict, c.verdict) << Basalt::WideToUtf8(VerdictText(verdict)) << " instead of "
                                  << Basalt::WideToUtf8(VerdictText(c.verdict));
    // IsAccepted must hold exactly for the two accepting verdicts.
    EXPECT_EQ(IsAccepted(verdict), c.verdict == V::kAccepted || c.verdict == V::kAcceptedUnpinned);
  }
}

// The pins as read from a manifest feed the judgement unchanged.
TEST(JudgeFile, APinReadFromTheManifestDecides) {
  // Facts in lower case are judged against pins written in upper case, so reading and judging must
  // agree on case.
  const FileFacts byA{0, SignerIdentity{Lower(kPrintA), kSubjectA}, Lower(kHashA), 10};
  TrustContext context;
  context.pins = PinsOf(L"<Trust><Installer sha256=\"" + kHashA + L"\" size=\"10\"/>" +
                        SignerElement(kPrintA, kSubjectA) + L"</Trust>");
  EXPECT_EQ(JudgeFile(context, FileRole::kInstaller, byA), TrustVerdict::kAccepted);
  // Only the pinned size changes, from 10 to 11, so the same file now fails with kSizeMismatch.
  context.pins = PinsOf(L"<Trust><Installer sha256=\"" + kHashA + L"\" size=\"11\"/>" +
                        SignerElement(kPrintA, kSubjectA) + L"</Trust>");
  EXPECT_EQ(JudgeFile(context, FileRole::kInstaller, byA), TrustVerdict::kSizeMismatch);
  // A 62-digit thumbprint breaks the read, and the judgement passes that on as kBrokenPins even
  // though the file would otherwise match.
  context.pins = PinsOf(L"<Trust>" + SignerElement(kPrintA.substr(2), kSubjectA) + L"</Trust>");
  EXPECT_EQ(JudgeFile(context, FileRole::kInstaller, byA), TrustVerdict::kBrokenPins);
}

}  // namespace
