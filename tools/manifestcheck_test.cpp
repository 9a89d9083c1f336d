/*
 * Runs the stamping tool's two checks, CheckProductManifest and CheckLanguageManifest, on the test
 * manifest kFjordManifest or on generated language manifests, each changed by small text edits,
 * and asserts on the problems, resource bytes and fields they return. Refusal cases are
 * table-driven: each gives its edits, the 1-based line the problem must be reported on, and part
 * of the message, and Has matches both. Passing cases decode the resource with
 * DecodeManifestResource to confirm the stub would read the expected text. Two tests read the
 * repository's own manifests through DS_SOURCE_DIR, so the shipped files must pass the same
 * checks.
 */
#include "tools/manifestcheck.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/product_manifest.h"
#include "foundation/strings.h"
#include "tools/stamp_test_manifest.h"

namespace {

// Reads a file below the source tree named by the DS_SOURCE_DIR macro. Binary mode keeps line
// endings exactly as stored, so the checker sees the same bytes the stamping tool would.
std::string RepositoryFile(const std::string& path) {
  std::ifstream in(std::string(DS_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

using Edits = std::vector<std::pair<std::string, std::string>>;

// kFjordManifest with each `from` (which must be there) replaced by its `to`.
std::string Edited(const Edits& edits) {
  // Works on a copy of kFjordManifest, so every case starts from the same text.
  std::string text = kFjordManifest;
  for (const auto& edit : edits) {
    // Only the first occurrence is replaced, and edits apply in order, so a later edit sees the
    // text the earlier ones left. A missing `from` fails the test through EXPECT_NE and leaves the
    // text unchanged, so replace is never called with npos.
    const size_t at = text.find(edit.first);
    EXPECT_NE(at, std::string::npos) << edit.first;
    if (at != std::string::npos) text.replace(at, edit.first.size(), edit.second);
  }
  return text;
}

const char kLine20[] = "<MinMajorOSVersion>5</MinMajorOSVersion>";
// A signer pin with a 64-digit thumbprint. Trust cases add it so that only the part under test is
// unreadable.
const std::string kSignerPin = "<Signer thumbprint=\"" + std::string(64, 'F') + "\" subject=\"CN=Fjord\"/>";

// Opening tags only, never closed. With depth 300 the nesting passes the limit of 256 before any
// missing end tag matters, so the depth problem is the one reported.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  return text;
}

// Formats problems as "line: text" rows for failure messages. The "no problems" fallback keeps an
// empty list visible in the output.
std::string Describe(const std::vector<ManifestProblem>& problems) {
  std::string out;
  for (const ManifestProblem& p : problems) out += std::to_string(p.line) + ": " + Basalt::WideToUtf8(p.text) + "\n";
  return out.empty() ? "no problems" : out;
}

// Whether a problem at `line` says `says`.
bool Has(const std::vector<ManifestProblem>& problems, int line, const char* says) {
  // A problem matches when its line equals `line` exactly and its text contains `says` anywhere.
  // This lets each case quote only the distinctive part of a message.
  for (const ManifestProblem& p : problems) {
    if (p.line == line && Basalt::WideToUtf8(p.text).find(says) != std::string::npos) return true;
  }
  return false;
}

// Covers the success path end to end: no problems, the identity fields read from the manifest, and
// resource bytes laid out as the stub expects.
TEST(CheckProductManifest, AGoodManifestGivesTheResourceTheStubReads) {
  const CheckedManifest checked = CheckProductManifest(kFjordManifest);
  ASSERT_TRUE(checked.problems.empty()) << Describe(checked.problems);
  EXPECT_EQ(checked.productName, L"Fjord Writer");
  EXPECT_EQ(checked.revision, L"2.0.1.5");
  // UTF-16LE without a byte-order mark: the stub drops the declaration's
  // "<" with the first two bytes, and the rest of that line when it loads.
  ASSERT_GE(checked.resource.size(), 4u);
  EXPECT_EQ(checked.resource.substr(0, 4), std::string("<\0?\0", 4));
  const std::wstring seen = DecodeManifestResource(checked.resource.data(), checked.resource.size());
  // Decoding must give back the whole UTF-8 source except its first character, the '<' that the
  // first two bytes carry.
  EXPECT_EQ(seen, Basalt::Utf8ToWide(kFjordManifest).substr(1));
}

// Guards the shipped file: any change to ui/res/product_manifest.xml that the checker rejects
// fails here, as does a changed product name.
TEST(CheckProductManifest, TheRepositorysManifestPasses) {
  const CheckedManifest checked = CheckProductManifest(RepositoryFile("ui/res/product_manifest.xml"));
  EXPECT_TRUE(checked.problems.empty()) << Describe(checked.problems);
  EXPECT_EQ(checked.productName, L"Sample Product");
}

TEST(CheckProductManifest, TextBeyondAsciiAndAByteOrderMark) {
  // "Fjörd Writer 𝄞": two- and four-byte UTF-8, a surrogate pair in UTF-16.
  const std::string name = "Fj\xC3\xB6rd Writer \xF0\x9D\x84\x9E";
  // Only the Name element changes, so any problem or byte difference comes from the non-ASCII
  // text.
  const std::string text = Edited({{"<Name>Fjord Writer</Name>", "<Name>" + name + "</Name>"}});
  const CheckedManifest plain = CheckProductManifest(text);
  ASSERT_TRUE(plain.problems.empty()) << Describe(plain.problems);
  // The wide product name must equal a direct conversion of the UTF-8 name, including the
  // character outside the Basic Multilingual Plane.
  EXPECT_EQ(plain.productName, Basalt::Utf8ToWide(name));
  EXPECT_NE(plain.resource.find(std::string("\x34\xD8\x1E\xDD", 4)), std::string::npos) << "U+1D11E as D834 DD1E";
  // The same text behind a UTF-8 byte-order mark must pass too.
  const CheckedManifest withMark = CheckProductManifest("\xEF\xBB\xBF" + text);
  EXPECT_TRUE(withMark.problems.empty()) << Describe(withMark.problems);
  EXPECT_EQ(withMark.resource, plain.resource) << "the UTF-8 byte-order mark is not carried over";
}

// One refusal case. `what` labels the failure message, `edits` go through Edited, and `line`
// together with `says` must match one reported problem.
struct ProductCase {
  const char* what;
  Edits edits;
  int line;
  const char* says;
};

class CheckProductManifestRefuses : public testing::TestWithParam<ProductCase> {};

TEST_P(CheckProductManifestRefuses, NamingTheLineAndTheProblem) {
  const ProductCase& c = GetParam();
  // Edited also fails the test by itself when an edit's `from` is not in the manifest, so a case
  // that no longer applies cannot pass silently.
  const CheckedManifest checked = CheckProductManifest(Edited(c.edits));
  // A refused manifest must yield no resource bytes at all, whatever else is reported.
  EXPECT_TRUE(checked.resource.empty());
  EXPECT_TRUE(Has(checked.problems, c.line, c.says)) << c.what << ": expected line " << c.line << " to say \"" << c.says << "\", got\n"
                     << Describe(checked.problems);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, CheckProductManifestRefuses,
    testing::Values(
        // The file and its XML.
        ProductCase{"no declaration", {{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", ""}}, 1, "XML declaration"},
        ProductCase{"the root on the declaration's line",
                    {{"?>\n<DownloadManager>", "?><DownloadManager>"}}, 1, "and nothing else"},
        ProductCase{"not UTF-8", {{"Fjord Writer", "Fj\xF6rd Writer"}}, 9, "not UTF-8: byte 0xF6"},
        ProductCase{"an overlong UTF-8 form", {{"Fjord Writer", "Fjord\xC0\xAFWriter"}}, 9, "not UTF-8"},
        ProductCase{"a misspelt end tag", {{"</ProductData>", "</ProductDat>"}}, 13,
                    "XML error: '<ProductData> ... </ProductDat>' is not wel-formed."},
        ProductCase{"no end tag for the root", {{"</DownloadManager>\n", ""}}, 20, "ends before </DownloadManager>"},
        ProductCase{"a second root", {{"</DownloadManager>\n", "</DownloadManager>\n<Extra/>\n"}}, 22,
                    "only one root element"},
        ProductCase{"nested too deeply", {{kLine20, Nested(300)}}, 20, "nest deeper than 256"},
        // Release.
        ProductCase{"a release type in lower case", {{">Online<", ">online<"}}, 4,
                    "ReleaseType \"online\" must be Retail, Online or Upgrade"},
        ProductCase{"no partner", {{"<PartnerId>100</PartnerId>", ""}}, 3, "PartnerId is missing"},
        ProductCase{"Retail without the disc's installer", {{">Online<", ">Retail<"}}, 4, "RetailCDInstallerExe"},
        ProductCase{"Retail with a disc installer outside the stub's folder",
                    {{">Online<", ">Retail<"},
                     {kLine20, "<RetailCDInstallerExe>..\\..\\setup.exe</RetailCDInstallerExe>"}},
                    20, "RetailCDInstallerExe \"....setup.exe\" is not a plain file name"},
        ProductCase{"pings to a file", {{"http://stats.example.com/ping?p=Fjord&s=Setup", "file:///C:/ping"}}, 6,
                    "PingModuleEntries \"file:///C:/ping\" is not a plain http:// or https:// address"},
        ProductCase{"an update address without scheme",
                    {{kLine20, "<SmartUpdateURI>su.example.com/check</SmartUpdateURI>"}}, 20,
                    "SmartUpdateURI \"su.example.com/check\" is not a plain"},
        // Identity.
        ProductCase{"no name", {{"<Name>Fjord Writer</Name>", ""}}, 8, "Name is missing"},
        ProductCase{"a name with a path", {{"Fjord Writer", "Fjord/Writer"}}, 9,
                    "Name \"Fjord/Writer\" cannot serve as a folder or file name"},
        ProductCase{"an empty name", {{"Fjord Writer", ""}}, 9, "Name \"\" cannot serve"},
        ProductCase{"a folder name ending in a dot", {{"<MajorRevision>2.0<", "<MajorRevision>2.<"}}, 11,
                    "the folder name \"Fjord Writer2.\""},
        ProductCase{"a name too long for the download job", {{"Fjord Writer", std::string(90, 'F')}}, 9,
                    "_2.0.1.5_installer\" of 108 characters; at most 100 are taken"},
        ProductCase{"a revision that is no version", {{"2.0.1.5", "beta"}}, 12,
                    "Revision \"beta\" is not a version"},
        ProductCase{"a revision with an empty part", {{"2.0.1.5", "2..1"}}, 12, "Revision \"2..1\""},
        // The installer.
        ProductCase{"two installers",
                    {{"    </File>\n", "    </File><File type=\"exe\"><URI>http://d/x.exe</URI></File>\n"}}, 18,
                    "a second File of type \"exe\""},
        ProductCase{"an installer from an FTP server", {{"http://downloads", "ftp://downloads"}}, 16,
                    "URI \"ftp://downloads.example.com/fjord/FjordSetup.exe\" is not a plain http"},
        ProductCase{"an installer written outside the product folder", {{"fjord/FjordSetup.exe", "fjord/..\\evil.exe"}},
                    16, "file name \"..evil.exe\""},
        ProductCase{"an installer address without a file name", {{"fjord/FjordSetup.exe", "fjord/"}}, 16,
                    "file name \"\""},
        ProductCase{"an installer without address", {{"<URI>http://downloads.example.com/fjord/FjordSetup.exe</URI>",
                                                      ""}},
                    15, "the installer has no URI"},
        ProductCase{"no installer list", {{"type=\"installer\"", "type=\"installers\""}}, 2,
                    "no FileList of type \"installer\""},
        ProductCase{"an installer of another type", {{"type=\"exe\"", "type=\"EXE\""}}, 14,
                    "no File of type \"exe\""},
        ProductCase{"an install handler with a blank in its address",
                    {{kLine20, "<FileList type=\"installhandler\"><File type=\"dll\"><URI>http://d/a b.dll</URI></File>"
                               "</FileList>"}},
                    20, "the install handler's URI \"http://d/a b.dll\""},
        // Numbers, fault injection and rules.
        ProductCase{"a minimum version in words", {{">5<", ">five<"}}, 20, "MinMajorOSVersion \"five\" is not a whole"},
        ProductCase{"fault injection left on", {{kLine20, "<FailCondition>5</FailCondition>"}}, 20,
                    "FailCondition 5 makes the stub fail on purpose"},
        ProductCase{"a rule without trigger",
                    {{kLine20, "<ManifestRule><RuleInput>LANG</RuleInput><RuleTarget>URI</RuleTarget>"
                               "<RuleFilter>http://d/x.exe</RuleFilter></ManifestRule>"}},
                    20, "has no Trigger"},
        ProductCase{"a rule sending some users to a folder",
                    {{kLine20, "<ManifestRule>\n<RuleInput>LANG</RuleInput><RuleTarget>URI</RuleTarget>"
                               "<RuleFilter>http://d/de/</RuleFilter><Trigger><Option>Deutsch</Option></Trigger>"
                               "</ManifestRule>"}},
                    21, "RuleFilter \"http://d/de/\" does not end in a plain file name"},
        ProductCase{"a rule leaving some users without installer",
                    {{kLine20, "<ManifestRule><RuleInput>LANG</RuleInput><RuleTarget>URI</RuleTarget><Trigger>"
                               "<Option>Deutsch</Option></Trigger></ManifestRule>"}},
                    20, "RuleFilter is empty"},
        ProductCase{"a rule breaking the pings' address",
                    {{kLine20, "<ManifestRule><RuleInput>LANG</RuleInput><RuleTarget>PingModuleEntries</RuleTarget>"
                               "<RuleFilter>%s &amp;lang=de</RuleFilter><Trigger><Option>Deutsch</Option></Trigger>"
                               "</ManifestRule>"}},
                    20, "this rule makes PingModuleEntries"},
        // Pins: one that cannot be read refuses every installer.
        ProductCase{"a pin with a short hash",
                    {{kLine20, "<Trust>\n<Installer sha256=\"ABC\" size=\"1\"/>" + kSignerPin + "</Trust>"}}, 20,
                    "the Trust element cannot be read: the stub would refuse every installer"},
        ProductCase{"pins without a signer", {{kLine20, "<Trust/>"}}, 20, "the Trust element cannot be read"},
        ProductCase{"a second trust element",
                    {{kLine20, "<Trust>" + kSignerPin + "</Trust>\n<Trust>" + kSignerPin + "</Trust>"}}, 21,
                    "a second Trust element"},
        ProductCase{"an older hash that is none", {{kLine20, "<InstallerSHA256>abc</InstallerSHA256>"}}, 20,
                    "InstallerSHA256 is not 64 hexadecimal digits"},
        ProductCase{"an older hash against the pin",
                    {{kLine20, "<Trust><Installer sha256=\"" + std::string(64, 'A') + "\" size=\"1\"/>" + kSignerPin +
                                   "</Trust>\n<InstallerSHA256>" + std::string(64, 'b') + "</InstallerSHA256>"}},
                    21, "InstallerSHA256 differs from the Trust element's Installer pin"}));

// Readable pins: a 64-digit installer hash, a size and one signer. The older InstallerSHA256
// element carries the same hash with blanks around it and must still count as agreeing with the
// pin.
TEST(CheckProductManifest, ReadablePinsPassAndAreReadBack) {
  const std::string hash(64, 'a');
  const CheckedManifest checked = CheckProductManifest(Edited(
      {{kLine20, "<Trust><Installer sha256=\"" + hash + "\" size=\"12\"/>" + kSignerPin + "</Trust>\n" +
                     "<InstallerSHA256> " + hash + " </InstallerSHA256>"}}));
  EXPECT_TRUE(checked.problems.empty()) << Describe(checked.problems);
  EXPECT_FALSE(checked.trust.broken);
  ASSERT_TRUE(checked.trust.pins.installer);
  // The pin is read back upper-cased although it was written in lower case.
  EXPECT_EQ(checked.trust.pins.installer->sha256, std::wstring(64, L'A'));
  EXPECT_EQ(checked.trust.pins.signers.size(), 1u);
  // Without a Trust element no pin of any kind is set.
  EXPECT_FALSE(CheckProductManifest(kFjordManifest).trust.pins.Any());
}

TEST(CheckProductManifest, AFileCutShortInsideATag) {
  std::string text = kFjordManifest;
  // Cutting 14 characters into the start tag leaves `<File type="ex`. Exactly one problem must
  // follow, the unclosed tag, and not a further report about missing end tags.
  text.resize(text.find("<File type=\"exe\">") + 14);  // <File type="ex
  const CheckedManifest checked = CheckProductManifest(text);
  ASSERT_EQ(checked.problems.size(), 1u) << Describe(checked.problems);
  EXPECT_EQ(checked.problems[0].line, 15);
  EXPECT_EQ(checked.problems[0].text, L"the file ends inside this tag");
}

// Three independent faults are introduced in the reverse order of their lines (16, 12, 4). All
// must be reported, sorted by line, so the checker does not stop at the first one.
TEST(CheckProductManifest, ReportsEveryProblemInLineOrder) {
  const CheckedManifest checked =
      CheckProductManifest(Edited({{"http://downloads", "ftp://downloads"}, {"2.0.1.5", "beta"}, {">Online<", ">x<"}}));
  std::vector<int> lines;
  for (const ManifestProblem& p : checked.problems) lines.push_back(p.line);
  EXPECT_EQ(lines, std::vector<int>({4, 12, 16})) << Describe(checked.problems);
}

// FailCondition 8 passes only with allowFailCondition set, while 0 passes with default options, so
// only a nonzero value counts as fault injection left on.
TEST(CheckProductManifest, FaultInjectionOnlyWhenAllowed) {
  const std::string text = Edited({{kLine20, "<FailCondition>8</FailCondition>"}});
  ProductCheckOptions options;
  options.allowFailCondition = true;
  const CheckedManifest checked = CheckProductManifest(text, options);
  EXPECT_TRUE(checked.problems.empty()) << Describe(checked.problems);
  EXPECT_FALSE(checked.resource.empty());
  EXPECT_TRUE(CheckProductManifest(Edited({{kLine20, "<FailCondition>0</FailCondition>"}})).problems.empty());
}

TEST(CheckProductManifest, WhatMayFollowTheRoot) {
  for (const char* tail : {"\n\n", "<!-- built 2024-02-29 -->\n", " \t\r\n<!-- a -->\n<!-- b -->"}) {
    // The root's own trailing line feed is removed first, so each tail is exactly what follows the
    // end tag: blank lines, tabs, CR, and one or more comments.
    const CheckedManifest checked = CheckProductManifest(Edited({{"</DownloadManager>\n", "</DownloadManager>"}}) + tail);
    EXPECT_TRUE(checked.problems.empty()) << tail << Describe(checked.problems);
  }
  // A blank before the end tag's '>' must still be taken as the end of the root and not as text
  // after it.
  const CheckedManifest blankInEndTag = CheckProductManifest(Edited({{"</DownloadManager>", "</DownloadManager >"}}));
  EXPECT_TRUE(blankInEndTag.problems.empty()) << Describe(blankInEndTag.problems);
}

// --- The language manifest ------------------------------------------------

std::string LanguageElement(const std::string& id, int skip = 0) {
  // Builds one Language element across three lines: the start tag, one line holding a String for
  // each id from ShownStringIds except `skip`, and the end tag.
  std::string text = "  <Language Id=\"" + id + "\">\n";
  for (int string : ShownStringIds()) {
    if (string != skip) text += "<String Id=\"" + std::to_string(string) + "\">t" + std::to_string(string) + "</String>";
  }
  return text + "\n  </Language>\n";
}

std::string Languages(const std::vector<std::string>& elements) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Languages>\n";  // lines 1, 2
  for (const std::string& e : elements) text += e;                                 // three lines each
  return text + "</Languages>\n";
}

TEST(CheckLanguageManifest, AGoodManifestGivesTheResourceTheStubReads) {
  const std::string text = Languages({LanguageElement("0409"), LanguageElement("0407")});
  const CheckedManifest checked = CheckLanguageManifest(text);
  ASSERT_TRUE(checked.problems.empty()) << Describe(checked.problems);
  // A byte-order mark, then the whole text.
  ASSERT_GE(checked.resource.size(), 2u);
  // FF FE, then '<' with a zero high byte. Unlike the product resource, this one keeps a
  // byte-order mark and the declaration's first character.
  EXPECT_EQ(checked.resource.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  EXPECT_EQ(DecodeManifestResource(checked.resource.data(), checked.resource.size()), Basalt::Utf8ToWide(text));
}

// The ids the stamping tool wants are the ones the program's own English
// strings have: a string added to the program is checked in every product's
// language manifest too.
TEST(CheckLanguageManifest, ItWantsEveryStringTheProgramsEnglishHas) {
  const std::string text = RepositoryFile("ui/res/language_manifest.xml");
  // Finds the English element by its Id attribute written exactly this way. Its ids are then
  // collected up to its end tag.
  const size_t from = text.find("<Language Id=\"0409\">");
  ASSERT_NE(from, std::string::npos);
  const size_t to = text.find("</Language>", from);
  std::vector<int> english;
  const std::string tag = "<String Id=\"";
  // Walks each String tag between the English start and end tags in document order. stoi reads the
  // digits after the opening quote and stops at the closing one.
  for (size_t at = text.find(tag, from); at < to; at = text.find(tag, at + 1)) {
    english.push_back(std::stoi(text.substr(at + tag.size())));
  }
  // The comparison is order-sensitive, so ShownStringIds must list the ids in the same order as
  // the English element.
  EXPECT_EQ(ShownStringIds(), english);
}

// Guards the shipped language manifest the way the product test guards its file.
TEST(CheckLanguageManifest, TheRepositorysManifestPasses) {
  const CheckedManifest checked = CheckLanguageManifest(RepositoryFile("ui/res/language_manifest.xml"));
  EXPECT_TRUE(checked.problems.empty()) << Describe(checked.problems);
}

// Like ProductCase, but each case gives whole Language elements for Languages to wrap, not edits.
struct LanguageCase {
  const char* what;
  std::vector<std::string> elements;
  int line;
  const char* says;
};

class CheckLanguageManifestRefuses : public testing::TestWithParam<LanguageCase> {};

TEST_P(CheckLanguageManifestRefuses, NamingTheLineAndTheProblem) {
  const LanguageCase& c = GetParam();
  const CheckedManifest checked = CheckLanguageManifest(Languages(c.elements));
  EXPECT_TRUE(Has(checked.problems, c.line, c.says)) << c.what << ": expected line " << c.line << " to say \"" << c.says << "\", got\n"
                     << Describe(checked.problems);
  EXPECT_TRUE(checked.resource.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, CheckLanguageManifestRefuses,
    testing::Values(
        LanguageCase{"no English", {LanguageElement("0809"), LanguageElement("0407")}, 2, "no English Language"},
        LanguageCase{"no language at all", {}, 2, "there is no Language element"},
        LanguageCase{"a missing string", {LanguageElement("0409"), LanguageElement("0407", 145)}, 6,
                     "Language 0407 lacks the strings 145"},
        LanguageCase{"a language twice", {LanguageElement("0409"), LanguageElement("0409")}, 6,
                     "Language 0409 appears again (first on line 3)"},
        LanguageCase{"a language without id", {LanguageElement("0409"), "  <Language>\n\n  </Language>\n"}, 6,
                     "this Language has no Id"},
        LanguageCase{"an id in upper case", {LanguageElement("0409"), LanguageElement("0C0A")}, 6,
                     "Language Id \"0C0A\" is not four lower-case hexadecimal digits"},
        LanguageCase{"a string without a numeric id",
                     {LanguageElement("0409"), "  <Language Id=\"0407\">\n<String Id=\"x\">t</String>\n</Language>\n"},
                     7, "this String has no numeric Id"}));

}  // namespace
