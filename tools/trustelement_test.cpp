/*
 * Checks the trust element writer. Table cases compare PutTrustElement's output byte for byte, and
 * texts without a usable root are refused with an error. Pins are read back by the stub's reader
 * and by CheckProductManifest. Restamping is compared with a direct stamp, and the tests cover
 * what SamePins tells apart and DescribePins's exact text.
 */
#include "tools/trustelement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/strings.h"
#include "tools/manifestcheck.h"
#include "tools/stamp_test_manifest.h"

namespace {

// Single-letter 64-character values let the expected text be spelled out literally.
const std::string kPrint(64, 'A');
const std::string kHash(64, 'B');

TrustPins OneSigner() {
  TrustPins pins;
  pins.signers = {SignerIdentity{Basalt::Utf8ToWide(kPrint), L"CN=V"}};
  return pins;
}

TrustPins WithInstaller() {
  TrustPins pins = OneSigner();
  pins.installer = FilePin{Basalt::Utf8ToWide(kHash), 42};
  return pins;
}

// This is the line TrustElementText writes for OneSigner, without its line end.
std::string SignerLine(const std::string& indent) {
  return indent + "<Signer thumbprint=\"" + kPrint + "\" subject=\"CN=V\"/>";
}

// The pins the stub reads from a stamped manifest file.
ReadPins ReadBack(const std::string& utf8) {
  config_test::FakeEnvironment environment;
  ProductManifest manifest(environment);
  const std::wstring text = Basalt::Utf8ToWide(utf8);
  // The declaration line is dropped before parsing. A null result from Parse fails the test.
  EXPECT_NE(manifest.Parse(text.substr(text.find(L'\n')).c_str()), nullptr);
  return ReadTrustPins(manifest);
}

TEST(PutTrustElement, WritesTheElementWhereItBelongsAndKeepsTheRest) {
  const std::string decl = "<?xml version=\"1.0\"?>\n";
  // The element at two-space indentation, so its signer sits at four.
  const std::string trust2 = "  <Trust>\n" + SignerLine("    ") + "\n  </Trust>\n";
  struct Case {
    const char* what;
    std::string in;
    TrustPins pins;
    std::string out;
  };
  // "A second earlier element removed" shows the first Trust being replaced while the two-line one
  // is erased whole, since only blanks stand on its lines. In the look-alike case, the quoted
  // "</M>", the escaped text and the nested Trust under B all fail to count as root children.
  const Case cases[] = {
      {"added as the root's last child", decl + "<M>\n  <A>1</A>\n</M>\n", OneSigner(),
       decl + "<M>\n  <A>1</A>\n" + trust2 + "</M>\n"},
      {"the children's indentation", decl + "<M>\n\t<A>1</A>\n</M>\n", OneSigner(),
       decl + "<M>\n\t<A>1</A>\n\t<Trust>\n" + SignerLine("\t  ") + "\n\t</Trust>\n</M>\n"},
      {"a root on one line", decl + "<M><A>1</A></M>", OneSigner(), decl + "<M><A>1</A>\n" + trust2 + "</M>"},
      {"an earlier element replaced in place", decl + "<M>\n  <Trust><Signer thumbprint=\"x\"/></Trust>\n  <A/>\n</M>\n",
       OneSigner(), decl + "<M>\n" + trust2 + "  <A/>\n</M>\n"},
      {"an empty earlier element", decl + "<M>\n  <Trust/>\n</M>\n", OneSigner(), decl + "<M>\n" + trust2 + "</M>\n"},
      {"a second earlier element removed", decl + "<M>\n  <Trust/>\n  <A/>\n  <Trust>\n  </Trust>\n</M>\n", OneSigner(),
       decl + "<M>\n" + trust2 + "  <A/>\n</M>\n"},
      {"the older hash goes with an installer pin",
       decl + "<M>\n  <InstallerSHA256>" + std::string(64, 'c') + "</InstallerSHA256>\n</M>\n", WithInstaller(),
       decl + "<M>\n  <Trust>\n    <Installer sha256=\"" + kHash + "\" size=\"42\"/>\n" + SignerLine("    ") +
           "\n  </Trust>\n</M>\n"},
      {"the older hash stays without one", decl + "<M>\n  <InstallerSHA256>h</InstallerSHA256>\n</M>\n", OneSigner(),
       decl + "<M>\n  <InstallerSHA256>h</InstallerSHA256>\n" + trust2 + "</M>\n"},
      {"Windows line ends", "<?xml version=\"1.0\"?>\r\n<M>\r\n  <A>1</A>\r\n</M>\r\n", OneSigner(),
       "<?xml version=\"1.0\"?>\r\n<M>\r\n  <A>1</A>\r\n  <Trust>\r\n" + SignerLine("    ") +
           "\r\n  </Trust>\r\n</M>\r\n"},
      {"a byte-order mark", "\xEF\xBB\xBF" + decl + "<M>\n</M>\n", OneSigner(), "\xEF\xBB\xBF" + decl + "<M>\n" + trust2 + "</M>\n"},
      {"look-alikes in comments, text and values are no elements",
       decl + "<M>\n  <!-- <Trust/> -->\n  <A v=\"</M>\">&lt;Trust/&gt;</A>\n  <B><Trust/></B>\n</M>\n", OneSigner(),
       decl + "<M>\n  <!-- <Trust/> -->\n  <A v=\"</M>\">&lt;Trust/&gt;</A>\n  <B><Trust/></B>\n" + trust2 + "</M>\n"},
  };
  // SCOPED_TRACE names the failing case in the output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    std::wstring error;
    ASSERT_TRUE(PutTrustElement(c.in, c.pins, out, error)) << Basalt::WideToUtf8(error);
    EXPECT_EQ(out, c.out);
  }
}

TEST(PutTrustElement, RefusesATextWithoutARootToAddTo) {
  // The inputs are a self-closing root, a root with no end tag, no root at all, and an unclosed
  // quote that makes TagEnd reach the end of the text.
  for (const std::string& text : {std::string("<?xml version=\"1.0\"?>\n<M/>\n"), std::string("<?xml?>\n<M><A>1</A>"),
                                  std::string("<?xml?>\n"), std::string("<?xml?>\n<M><A x=\"1></A></M>")}) {
    std::string out;
    std::wstring error;
    EXPECT_FALSE(PutTrustElement(text, OneSigner(), out, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

// Every pin, and subjects with every character the reader treats specially,
// read back by the stub's own reader and by the tool's check.
TEST(PutTrustElement, TheStubReadsBackExactlyWhatWasPinned) {
  TrustPins pins = WithInstaller();
  pins.installHandler = FilePin{std::wstring(64, L'D'), 0};
  // The subject mixes quotes, ampersand, angle brackets, an apostrophe, backslashes and a
  // non-ASCII character. An empty subject and a handler size of 0 test the edges.
  pins.signers.push_back(SignerIdentity{std::wstring(64, L'E'), L"CN=A \"B\" & <C>, O='D\\E' \\\\x \x00C5sa"});
  pins.signers.push_back(SignerIdentity{std::wstring(64, L'F'), L""});
  std::string out;
  std::wstring error;
  ASSERT_TRUE(PutTrustElement(kFjordManifest, pins, out, error)) << Basalt::WideToUtf8(error);
  const ReadPins read = ReadBack(out);
  EXPECT_FALSE(read.broken);
  EXPECT_TRUE(SamePins(read.pins, pins)) << out;

  // The tool's own check must report no problems and read the same pins.
  const CheckedManifest checked = CheckProductManifest(out);
  EXPECT_TRUE(checked.problems.empty()) << (checked.problems.empty() ? "" : Basalt::WideToUtf8(checked.problems[0].text));
  EXPECT_TRUE(SamePins(checked.trust.pins, pins));
  // Stamped again with other pins: only the element changes.
  std::string again;
  ASSERT_TRUE(PutTrustElement(out, OneSigner(), again, error));
  std::string direct;
  ASSERT_TRUE(PutTrustElement(kFjordManifest, OneSigner(), direct, error));
  // Replacing the earlier element must give the same text as stamping the unstamped manifest
  // directly.
  EXPECT_EQ(again, direct);
}

TEST(SamePins, ComparesEveryPin) {
  const TrustPins base = WithInstaller();
  TrustPins otherHash = base;
  otherHash.installer->sha256[0] = L'C';
  TrustPins otherSize = base;
  otherSize.installer->size = 43;
  TrustPins noSize = base;
  noSize.installer->size.reset();
  TrustPins handler = base;
  handler.installHandler = base.installer;
  TrustPins moreSigners = base;
  moreSigners.signers.push_back(base.signers[0]);
  TrustPins otherSubject = base;
  otherSubject.signers[0].subject = L"CN=W";
  EXPECT_TRUE(SamePins(base, WithInstaller()));
  // Each variant differs from base in one pin: hash, size, a missing size, an added handler, an
  // extra signer, a subject, or no installer. Both argument orders are checked.
  for (const TrustPins& other : {otherHash, otherSize, noSize, handler, moreSigners, otherSubject, OneSigner()}) {
    EXPECT_FALSE(SamePins(base, other));
    EXPECT_FALSE(SamePins(other, base));
  }
}

TEST(DescribePins, NamesEachPin) {
  // Only the installer and signer lines appear, because WithInstaller has no handler.
  EXPECT_EQ(DescribePins(WithInstaller()), L"  installer: SHA-256 " + std::wstring(64, L'B') +
                                               L", 42 bytes\n  signer: CN=V (SHA-256 thumbprint " +
                                               std::wstring(64, L'A') + L")\n");
}

}  // namespace
