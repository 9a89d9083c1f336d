/*
 * Exercises ProductManifest against a FakeEnvironment, so no registry, locale or disk is touched.
 * Manifest() wraps release, data and trailing elements in a DownloadManager document. Each test
 * checks what Load() returns and which error lines TraceCapture collects at TRACE_ERROR. A
 * parameterized suite feeds broken manifests and expects each one to log the message of its first
 * failing check while the later checks stay silent. Other tests cover where the product folder is
 * named and created, the fallback to the temp folder, the process-wide fail condition, file lists,
 * range splitting and the decoding of resource bytes.
 */
#include "config/product_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/test_support.h"
#include "foundation/exception.h"
#include "foundation/strings.h"

namespace {

using config_test::FakeEnvironment;
using testutil::TraceCapture;

// A complete release section with an Online type. The raw "&" in the ping address is written
// unescaped and still loads, as the "valid" case shows.
const wchar_t* const kRelease =
    L"<ReleaseType>Online</ReleaseType><PartnerId>100</PartnerId><PingModuleEntries>http://p/?a=1&b=2"
    L"</PingModuleEntries>";
// The four identity elements. Name "P" and MajorRevision "3.0" make up the folder name "P3.0" that
// the folder tests expect.
const wchar_t* const kData = L"<Name>P</Name><Id>1</Id><MajorRevision>3.0</MajorRevision><Revision>3.0.1</Revision>";
// One installer list holding exactly one exe whose address ends in a plain file name, which is
// what the installer check demands.
const wchar_t* const kInstaller =
    L"<FileList type=\"installer\"><File type=\"exe\"><URI>http://h/d/setup.exe</URI></File></FileList>";

// `rest` lands after ProductData, directly under the root, so it can carry extra file lists and
// root elements such as InstallerExe, Name or FailCondition.
std::wstring Manifest(const std::wstring& release, const std::wstring& data, const std::wstring& rest) {
  return L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<DownloadManager>\r\n<ProductRelease>" + release +
         L"</ProductRelease><ProductData>" + data + L"</ProductData>" + rest + L"</DownloadManager>";
}

// Wraps the inner elements of one exe file in an installer list, for cases that vary only the
// address or the command line.
std::wstring InstallerWith(const std::wstring& file) {
  return L"<FileList type=\"installer\"><File type=\"exe\">" + file + L"</File></FileList>";
}

// These texts are matched as substrings of traced lines, so they must stay character for character
// identical to what Load logs.
const wchar_t* const kExeMessage = L"The executable file either does not exists or there is more than one defined";
const wchar_t* const kMustExist = L"ReleaseType,PartnerId and PingModuleEntries must exist";
const wchar_t* const kMustBeSet = L"ReleaseType must be set to Retail, Online or Upgrade";
const wchar_t* const kRetail = L"RetailCDInstallerExe must exist for a Retail Build";
const wchar_t* const kIdentity = L"Name, Id, MajorRevision and Revision must exist";

// Loads the manifest shipped with the program, read from resources on Windows and from the
// repository file otherwise, and checks every setting it derives. That includes DestPath, which is
// built from the common data folder, Name and MajorRevision.
TEST(ProductManifestLoad, TheEmbeddedManifest) {
  const std::wstring text = config_test::ProductManifestText();
  ASSERT_FALSE(text.empty());
  FakeEnvironment environment;
  environment.userLanguageId = L"0407";  // the English-only rule stays quiet
  ProductManifest manifest(environment);
  TraceCapture trace(TRACE_ERROR);
  ASSERT_TRUE(manifest.Load(text));
  // The streamed Lines()[0] is only evaluated when the expectation fails, that is, when at least
  // one line exists.
  EXPECT_TRUE(trace.Lines().empty()) << trace.Lines()[0];

  const std::vector<std::pair<const wchar_t*, const wchar_t*>> expected = {
      {L"ReleaseType", L"Online"},
      {L"PartnerId", L"100"},
      {L"PingModuleEntries", L"http://127.0.0.1:8765/ping?product=SampleProduct&subproduct=Setup"},
      {L"Name", L"Sample Product"},
      {L"Id", L"1"},
      {L"MajorRevision", L"3.0"},
      {L"Revision", L"3.0.0.100"},
      {L"UninstallKey", L""},
      {L"DestPath", L"C:\\ProgramData\\Norvik\\DownloadManager\\Sample Product3.0\\"},
      {L"InstallerExe", L"SampleProductSetup.exe"},
      {L"Commandline", L""},
      {L"MinMajorOSVersion", L"5"},
      {L"LANG", L"Deutsch"},
  };
  for (const auto& e : expected) {
    EXPECT_TRUE(manifest.HasSetting(e.first)) << e.first;
    EXPECT_EQ(manifest.GetSetting(e.first), e.second) << e.first;
  }
  // MinMinorOSVersion and MinOSServicePack are not in the string list yet have integer values. The
  // ProductRelease and FileList containers read as 0, while a child element such as Name gives -1.
  EXPECT_EQ(manifest.GetIntSetting(L"MinMajorOSVersion"), 5);
  EXPECT_EQ(manifest.GetIntSetting(L"MinMinorOSVersion"), 1);
  EXPECT_EQ(manifest.GetIntSetting(L"MinOSServicePack"), 2);
  EXPECT_EQ(manifest.GetIntSetting(L"ProductRelease"), 0);
  EXPECT_EQ(manifest.GetIntSetting(L"FileList"), 0);
  EXPECT_EQ(manifest.GetIntSetting(L"Name"), -1) << "only root elements have integers";
  // The fail condition is process-wide state, and a manifest without FailCondition leaves it at 0.
  EXPECT_EQ(GetFailCondition(), 0);
  // Exactly one folder is created: the DestPath without its trailing backslash.
  EXPECT_EQ(environment.created, std::vector<std::wstring>{L"C:\\ProgramData\\Norvik\\DownloadManager\\Sample Product3.0"});

  // The installer file's id is expected to be the product Name. Its ranges stay empty because the
  // file has neither RangeCount nor Range.
  const ManifestFileList* installer = manifest.FindFileList(L"installer");
  ASSERT_NE(installer, nullptr);
  ASSERT_EQ(installer->files.size(), 1u);
  EXPECT_EQ(installer->files[0].type, L"exe");
  EXPECT_EQ(installer->files[0].id, L"Sample Product");
  EXPECT_EQ(installer->files[0].uri, L"http://127.0.0.1:8765/download/SampleProductSetup.exe");
  EXPECT_TRUE(installer->files[0].ranges.empty());
  // Without an installhandler list, InstallHandlerDLL is absent altogether rather than present and
  // empty. Compare UnsafeHandlerNameMeansNoHandler.
  EXPECT_EQ(manifest.FindFileList(L"installhandler"), nullptr);
  EXPECT_FALSE(manifest.HasSetting(L"InstallHandlerDLL"));
}

// `logged` texts must each appear on exactly one traced line and `notLogged` texts on none. That
// is how a case proves the later checks never ran.
struct ValidationCase {
  const char* what;
  std::wstring text;
  bool loads;
  std::vector<const wchar_t*> logged;
  std::vector<const wchar_t*> notLogged;
};

class ProductManifestValidation : public testing::TestWithParam<ValidationCase> {};

// Every case gets a fresh FakeEnvironment and trace capture. A case that loads must log nothing at
// all.
TEST_P(ProductManifestValidation, StopsAtTheFirstFailingCheck) {
  const ValidationCase& c = GetParam();
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  TraceCapture trace(TRACE_ERROR);
  EXPECT_EQ(manifest.Load(c.text), c.loads) << c.what;
  for (const wchar_t* text : c.logged) EXPECT_EQ(trace.CountLinesContaining(text), 1u) << c.what << ": " << Basalt::WideToUtf8(text);
  for (const wchar_t* text : c.notLogged) EXPECT_EQ(trace.CountLinesContaining(text), 0u) << c.what << ": " << Basalt::WideToUtf8(text);
  if (c.loads) {
    EXPECT_TRUE(trace.Lines().empty()) << c.what;
  }
}

// A complete release section with a chosen ReleaseType. Types compare case-sensitively, so
// "online" is refused.
std::wstring Release(const wchar_t* type) {
  return std::wstring(L"<ReleaseType>") + type +
         L"</ReleaseType><PartnerId>100</PartnerId><PingModuleEntries>http://p</PingModuleEntries>";
}

// The cases pin down this order of checks, and the first failure stops the rest. First comes
// parsing. Next the release elements and type, where a failure logs both release messages
// together. Then comes the retail disc installer, then the identity elements, and last the single
// installer exe. The installer name comes from the URI's last segment or from a root InstallerExe.
// A climbing name, a colon, a device name or an empty segment counts as no name.
INSTANTIATE_TEST_SUITE_P(
    Checks, ProductManifestValidation,
    testing::Values(
        ValidationCase{"valid", Manifest(kRelease, kData, kInstaller), true, {}, {}},
        ValidationCase{"upgrade", Manifest(Release(L"Upgrade"), kData, kInstaller), true, {}, {}},
        ValidationCase{"parse failure", Manifest(kRelease, L"<Name>P</name>", kInstaller), false,
                       {L"Error: Failed to Parse Manifest\n"}, {kMustExist}},
        ValidationCase{"no text", L"", false, {L"Error: Failed to Parse Manifest\n"}, {}},
        ValidationCase{"release type in lower case", Manifest(Release(L"online"), kData, kInstaller), false,
                       {kMustExist, kMustBeSet}, {kIdentity, kExeMessage}},
        ValidationCase{"no ping address",
                       Manifest(L"<ReleaseType>Online</ReleaseType><PartnerId>1</PartnerId>", kData, kInstaller),
                       false, {kMustExist, kMustBeSet}, {}},
        ValidationCase{"retail without its installer", Manifest(Release(L"Retail"), kData, kInstaller), false,
                       {kRetail}, {kMustExist, kMustBeSet, kIdentity}},
        ValidationCase{"retail", Manifest(Release(L"Retail"), kData,
                                          std::wstring(kInstaller) + L"<RetailCDInstallerExe>cd.exe</RetailCDInstallerExe>"),
                       true, {}, {}},
        // The disc's installer runs from the stub's folder: a name that leaves it is refused.
        ValidationCase{"retail installer name climbing out",
                       Manifest(Release(L"Retail"), kData,
                                std::wstring(kInstaller) + L"<RetailCDInstallerExe>..\\\\cd.exe</RetailCDInstallerExe>"),
                       false, {L"RetailCDInstallerExe \"..\\cd.exe\" is not a plain file name"}, {kRetail}},
        ValidationCase{"retail installer without a name",
                       Manifest(Release(L"Retail"), kData,
                                std::wstring(kInstaller) + L"<RetailCDInstallerExe></RetailCDInstallerExe>"),
                       false, {L"RetailCDInstallerExe \"\" is not a plain file name"}, {}},
        ValidationCase{"no name", Manifest(kRelease, L"<Id>1</Id><MajorRevision>3</MajorRevision><Revision>3</Revision>",
                                           kInstaller),
                       false, {kIdentity}, {kExeMessage}},
        ValidationCase{"two installers",
                       Manifest(kRelease, kData,
                                L"<FileList type=\"installer\"><File type=\"exe\"><URI>http://h/a.exe</URI></File>"
                                L"<File type=\"dll\"><URI>http://h/x.dll</URI></File>"
                                L"<File type=\"exe\"><URI>http://h/b.exe</URI></File></FileList>"),
                       false, {kExeMessage}, {}},
        ValidationCase{"no installer list", Manifest(kRelease, kData, L""), false, {kExeMessage}, {}},
        ValidationCase{"installer named at the root", Manifest(kRelease, kData, L"<InstallerExe>s.exe</InstallerExe>"),
                       true, {}, {}},
        ValidationCase{"installer address without a file name",
                       Manifest(kRelease, kData, InstallerWith(L"<URI>http://h/d/</URI>")), false, {kExeMessage}, {}},
        // Names that would leave the product folder count as no name.
        ValidationCase{"installer name climbing out",
                       Manifest(kRelease, kData, InstallerWith(L"<URI>http://h/..\\\\..\\\\evil.exe</URI>")), false,
                       {kExeMessage, L"is not a plain file name"}, {}},
        ValidationCase{"installer name with a stream",
                       Manifest(kRelease, kData, InstallerWith(L"<URI>http://h/setup.exe:x</URI>")), false,
                       {kExeMessage}, {}},
        ValidationCase{"installer named as a device",
                       Manifest(kRelease, kData, InstallerWith(L"<URI>http://h/NUL.exe</URI>")), false, {kExeMessage},
                       {}},
        ValidationCase{"unsafe installer named at the root",
                       Manifest(kRelease, kData, L"<InstallerExe>..\\\\x.exe</InstallerExe>"), false, {kExeMessage},
                       {}}));

// DestPath uses the ProductData Name "P" even though a root Name later replaces the Name setting,
// so the folder is fixed before root elements are copied. A trailing backslash on the data folder
// is not doubled.
TEST(ProductManifestLoad, ProductFolderIsNamedBeforeRootElementsReplaceSettings) {
  FakeEnvironment environment;
  environment.commonAppData = L"D:\\Data\\";
  ProductManifest manifest(environment);
  ASSERT_TRUE(manifest.Load(Manifest(kRelease, kData, std::wstring(kInstaller) + L"<Name>Root</Name>")));
  EXPECT_EQ(manifest.GetSetting(L"Name"), L"Root");
  EXPECT_EQ(manifest.GetSetting(L"DestPath"), L"D:\\Data\\Norvik\\DownloadManager\\P3.0\\");
}

// The folder is created before the identity check: with only MajorRevision present, Load fails,
// yet a folder named by the revision alone is still created.
TEST(ProductManifestLoad, MissingNameStillCreatesTheFolderByRevision) {
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  EXPECT_FALSE(manifest.Load(Manifest(kRelease, L"<MajorRevision>3.0</MajorRevision>", kInstaller)));
  EXPECT_EQ(environment.created, std::vector<std::wstring>{L"C:\\ProgramData\\Norvik\\DownloadManager\\3.0"});
}

// When CreateFolder reports no folder, DestPath becomes the temp folder and an error line names
// the intended path, but Load still succeeds.
TEST(ProductManifestLoad, FolderThatIsNotThereFallsBackToTemp) {
  FakeEnvironment environment;
  environment.folderExists = false;
  ProductManifest manifest(environment);
  TraceCapture trace(TRACE_ERROR);
  ASSERT_TRUE(manifest.Load(Manifest(kRelease, kData, kInstaller)));
  EXPECT_EQ(manifest.GetSetting(L"DestPath"), L"C:\\Temp\\");
  EXPECT_EQ(trace.CountLinesContaining(L"Error: Could not create directory C:\\ProgramData\\Norvik\\DownloadManager\\P3.0\n"), 1u);
}

// An exception thrown by CreateFolder passes out of Load, unlike a false return, which only leads
// to the temp fallback.
TEST(ProductManifestLoad, FolderCreationFailureLeavesLoad) {
  FakeEnvironment environment;
  environment.failCreation = true;
  ProductManifest manifest(environment);
  EXPECT_THROW(manifest.Load(Manifest(kRelease, kData, kInstaller)), Basalt::BaseException);
}

// Leading space in FailCondition is tolerated. The value outlives its manifest until the next
// Load, which resets it to 0 when the element is missing.
TEST(ProductManifestLoad, FailConditionIsKept) {
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  ASSERT_TRUE(manifest.Load(Manifest(kRelease, kData, std::wstring(kInstaller) + L"<FailCondition> 6</FailCondition>")));
  EXPECT_EQ(GetFailCondition(), 6);
  EXPECT_TRUE(IsFailCondition(6));
  EXPECT_FALSE(IsFailCondition(5));
  ProductManifest second(environment);
  ASSERT_TRUE(second.Load(Manifest(kRelease, kData, kInstaller)));
  EXPECT_EQ(GetFailCondition(), 0);
}

// Options are joined with single spaces, an empty option included, hence the double space in "/S
// /x". From the installhandler list only dll files count, and the last one wins.
TEST(ProductManifestLoad, InstallerCommandLineAndHandler) {
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  const std::wstring rest =
      InstallerWith(L"<URI>http://h/s.exe</URI><Commandline><Option>/S</Option><Option></Option>"
                    L"<Option>/x</Option></Commandline>") +
      L"<FileList type=\"installhandler\"><File type=\"dll\"><URI>http://h/first.dll</URI></File>"
      L"<File type=\"exe\"><URI>http://h/ignored.exe</URI></File>"
      L"<File type=\"dll\"><URI>http://h/last.dll</URI></File></FileList>";
  ASSERT_TRUE(manifest.Load(Manifest(kRelease, kData, rest)));
  EXPECT_EQ(manifest.GetSetting(L"Commandline"), L"/S  /x");
  EXPECT_EQ(manifest.GetSetting(L"InstallerExe"), L"s.exe");
  EXPECT_EQ(manifest.GetSetting(L"InstallHandlerDLL"), L"last.dll");
}

// The last dll is unsafe, so InstallHandlerDLL is present but empty instead of falling back to the
// earlier good name, and the refusal is traced once.
TEST(ProductManifestLoad, UnsafeHandlerNameMeansNoHandler) {
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  TraceCapture trace(TRACE_ERROR);
  const std::wstring rest = std::wstring(kInstaller) +
                            L"<FileList type=\"installhandler\"><File type=\"dll\"><URI>http://h/ok.dll</URI></File>"
                            L"<File type=\"dll\"><URI>http://h/a:b.dll</URI></File></FileList>";
  ASSERT_TRUE(manifest.Load(Manifest(kRelease, kData, rest)));
  EXPECT_TRUE(manifest.HasSetting(L"InstallHandlerDLL"));
  EXPECT_EQ(manifest.GetSetting(L"InstallHandlerDLL"), L"");
  EXPECT_EQ(trace.CountLinesContaining(L"InstallHandlerDLL \"a:b.dll\" is not a plain file name"), 1u);
}

// Lists match on the exact, case-sensitive type attribute, and the first of two same-typed lists
// is returned. Repeated lookups return the same pointer. A list without a type is found with an
// empty type, and each of its children is read as a file.
TEST(ProductManifestFileLists, FoundByExactTypeAndKept) {
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  const std::wstring rest = std::wstring(kInstaller) +
                            L"<FileList type=\"installhandler\"><File type=\"dll\"><URI>http://h/h.dll</URI></File>"
                            L"</FileList><FileList><Anything>x</Anything></FileList>"
                            L"<FileList type=\"installer\"><File type=\"exe\"><URI>http://h/2.exe</URI></File></FileList>";
  ASSERT_TRUE(manifest.Load(Manifest(kRelease, kData, rest)));
  ManifestFileList* installer = manifest.FindFileList(L"installer");
  ManifestFileList* handler = manifest.FindFileList(L"installhandler");
  ASSERT_NE(installer, nullptr);
  ASSERT_NE(handler, nullptr);
  EXPECT_NE(installer, handler);
  EXPECT_EQ(handler->files.at(0).uri, L"http://h/h.dll");
  EXPECT_EQ(installer->files.at(0).uri, L"http://h/d/setup.exe") << "the first list of a type";
  EXPECT_EQ(manifest.FindFileList(L"installer"), installer) << "built once";
  EXPECT_EQ(manifest.FindFileList(L"Installer"), nullptr);
  const ManifestFileList* untyped = manifest.FindFileList(L"");
  ASSERT_NE(untyped, nullptr);
  ASSERT_EQ(untyped->files.size(), 1u) << "every child is a file, whatever its name";
  EXPECT_EQ(untyped->files[0].type, L"");
}

// Only the first exe is written, and an empty URI is written like any other.
TEST(ManifestFileList, SetInstallerUriChangesTheFirstExe) {
  ManifestFileList list;
  list.files.resize(3);
  list.files[0].type = L"dll";
  list.files[1].type = L"exe";
  list.files[2].type = L"exe";
  list.SetInstallerUri(L"");
  EXPECT_EQ(list.files[1].uri, L"");
  list.SetInstallerUri(L"http://h/new.exe");
  EXPECT_EQ(list.files[0].uri, L"");
  EXPECT_EQ(list.files[1].uri, L"http://h/new.exe");
  EXPECT_EQ(list.files[2].uri, L"");
}

// `count` and `size` are the RangeCount and Range texts. Null leaves the element out, while an
// empty text writes it empty.
struct RangeCase {
  const wchar_t* count;  // null: no element
  const wchar_t* size;
  std::vector<ManifestRange> ranges;
};

class ManifestFileRanges : public testing::TestWithParam<RangeCase> {};

// Builds a File element on its own and parses it with XmlNode, so range splitting is tested
// without a whole manifest.
TEST_P(ManifestFileRanges, SplitTheSize) {
  std::wstring text = L"<File type=\"exe\"><URI>u</URI>";
  if (GetParam().count) text += std::wstring(L"<RangeCount>") + GetParam().count + L"</RangeCount>";
  if (GetParam().size) text += std::wstring(L"<Range>") + GetParam().size + L"</Range>";
  text += L"</File>";
  XmlNode element;
  ASSERT_NE(element.Parse(text.c_str()), nullptr);
  const ManifestFile file = ManifestFile::FromElement(element);
  ASSERT_EQ(file.ranges.size(), GetParam().ranges.size());
  for (size_t i = 0; i < file.ranges.size(); ++i) {
    EXPECT_EQ(file.ranges[i].start, GetParam().ranges[i].start) << i;
    EXPECT_EQ(file.ranges[i].length, GetParam().ranges[i].length) << i;
  }
}

// Size 1000 in 3 ranges gives 1000/3 = 333, so the starts are 0, 333 and 666, and the last range
// runs to the end as kRangeToEnd rather than 334. Size 1 in 2 gives a first range of length 0.
// Size -10 becomes 2^64-10, and half of that is 0x7FFFFFFFFFFFFFFB. A count that is zero,
// negative, empty or absent gives no ranges, and so does an empty or absent size.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ManifestFileRanges,
    testing::Values(RangeCase{L"3", L"1000", {{0, 333}, {333, 333}, {666, kRangeToEnd}}},
                    RangeCase{L"1", L"500", {{0, kRangeToEnd}}},
                    RangeCase{L"2", L"1", {{0, 0}, {0, kRangeToEnd}}},
                    RangeCase{L"0", L"1000", {}}, RangeCase{L"-2", L"1000", {}}, RangeCase{L"", L"1000", {}},
                    RangeCase{nullptr, L"1000", {}}, RangeCase{L"2", L"", {}}, RangeCase{L"2", nullptr, {}},
                    // A negative size is widened with its sign and divided unsigned.
                    RangeCase{L"2", L"-10", {{0, 0x7FFFFFFFFFFFFFFBull}, {0x7FFFFFFFFFFFFFFBull, kRangeToEnd}}},
                    // More ranges than the engine can track: none.
                    RangeCase{L"33", L"1000", {}}, RangeCase{L"2000000000", L"1000", {}}));

// The bytes are read as little-endian UTF-16 and the first two are discarded whether or not they
// form a byte-order mark, so text without a mark loses its first character. An odd trailing byte
// is ignored. Fewer than two bytes, or null data, give an empty string.
TEST(DecodeManifestResource, DropsTheFirstTwoBytes) {
  const unsigned char withMark[] = {0xFF, 0xFE, '<', 0, 'a', 0, 0x14, 0x04, 'b'};
  EXPECT_EQ(DecodeManifestResource(withMark, sizeof withMark), std::wstring(L"<a\x0414"));
  const unsigned char withoutMark[] = {'<', 0, '?', 0, 'x', 0};
  EXPECT_EQ(DecodeManifestResource(withoutMark, sizeof withoutMark), L"?x");
  EXPECT_EQ(DecodeManifestResource(withMark, 1), L"");
  EXPECT_EQ(DecodeManifestResource(nullptr, 8), L"");
  // A character outside the basic plane arrives as a surrogate pair.
  const unsigned char pair[] = {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(DecodeManifestResource(pair, sizeof pair), Basalt::Utf8ToWide("\xF0\x9F\x98\x80"));
}

}  // namespace
