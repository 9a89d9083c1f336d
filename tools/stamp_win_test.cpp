// The stamping tool on the built stub: what the stamped copy carries, that
// the stub itself is never written, and what is refused.
#include "tools/stamp_win.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/handle.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/win.h"
#include "installer/sha256.h"
#include "installer/trustcheck_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testutil_win.h"
#include "tools/manifestcheck.h"
#include "tools/stamp_test_manifest.h"
#include "tools/stampcommand.h"
#include "tools/trustelement.h"

namespace {

using testutil::ReadFileBytes;
using testutil::WriteFileBytes;

// The test product's manifest, its name beyond ASCII.
const std::string kFjord = [] {
  std::string text = kFjordManifest;
  const std::string plain = "Fjord Writer";
  return text.replace(text.find(plain), plain.size(), "Fjord Writer \xE2\x9C\x8E");
}();

// A `from` that is absent fails the current test but returns the text unchanged, so the test can
// go on and report more.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A manifest resource of a program file, as the stub reads its own.
struct Resource {
  // The raw resource bytes, still in the stub's resource encoding; DecodeManifestResource turns
  // them into text.
  std::string bytes;
  // How many languages the resource exists in. It stays 0, with empty bytes, when the file cannot
  // be loaded.
  size_t languages = 0;
};

// `count` carries a size_t* through the enumeration's parameter.
BOOL CALLBACK CountLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR count) {
  ++*reinterpret_cast<size_t*>(count);
  return TRUE;
}

// Uses the same system calls as the stub's reader, but counts languages instead of requiring one,
// so a test can see duplicates left behind.
Resource ReadResource(const std::wstring& exe, const wchar_t* name) {
  Resource resource;
  Basalt::ScopedModule module(::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module) return resource;
  ::EnumResourceLanguagesW(module.get(), MAKEINTRESOURCEW(24), name, CountLanguage,
                           reinterpret_cast<LONG_PTR>(&resource.languages));
  HRSRC found = ::FindResourceW(module.get(), name, MAKEINTRESOURCEW(24));
  HGLOBAL loaded = found ? ::LoadResource(module.get(), found) : nullptr;
  const char* data = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
  if (data) resource.bytes.assign(data, ::SizeofResource(module.get(), found));
  return resource;
}

class StampTest : public testing::Test {
 protected:
  StampTest()
      : stub_(testutil::BuildRoot() + L"\\app\\DownloadStub.exe"),
        product_(folder_.file(L"product.xml")),
        output_(folder_.file(L"Fjord Setup.exe")) {}

  // The stub's bytes are taken before each test, so any test can prove the input was never
  // written.
  void SetUp() override {
    stubBytes_ = ReadFileBytes(stub_);
    ASSERT_FALSE(stubBytes_.empty()) << Basalt::WideToUtf8(stub_);
    ASSERT_TRUE(WriteFileBytes(product_, kFjord));
  }

  // out_ and err_ are cleared first, so each search sees only the latest run's words.
  int Stamp(const std::vector<std::wstring>& args) {
    out_.clear();
    err_.clear();
    return RunStamp(args, out_, err_);
  }

  // The folder's files other than `keep`: nothing half-made is left behind.
  std::vector<std::wstring> OtherFiles(const std::vector<std::wstring>& keep) const {
    std::vector<std::wstring> others;
    WIN32_FIND_DATAW data;
    Basalt::ScopedFindHandle find(::FindFirstFileW(folder_.file(L"*").c_str(), &data));
    if (!find) return others;
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      bool kept = false;
      for (const std::wstring& k : keep) kept = kept || folder_.file(name) == k;
      if (!kept) others.push_back(name);
    } while (::FindNextFileW(find.get(), &data));
    return others;
  }

  // Declared before the paths, so it is constructed first; product_ and output_ are built from it
  // in the constructor's initializer list.
  testutil::TempFolder folder_;
  const std::wstring stub_;
  const std::wstring product_;
  const std::wstring output_;
  std::string stubBytes_;
  std::wstring out_, err_;
};

TEST_F(StampTest, TheRepositorysManifestsGiveTheBuildsResourcesExactly) {
  // The build converts these two files into the stub's resources; the tool
  // must write the very same bytes.
  const std::wstring source = Basalt::Utf8ToWide(DS_SOURCE_DIR) + L"/ui/res/";
  // Given the repository's own manifests, both resources are replaced and must equal the files the
  // build produced.
  ASSERT_EQ(Stamp({stub_, source + L"product_manifest.xml", source + L"language_manifest.xml", output_}), kStampDone)
      << Basalt::WideToUtf8(err_);
  const std::wstring built = testutil::BuildRoot() + L"\\app\\res\\";
  const std::string productBuilt = ReadFileBytes(built + L"product_manifest.utf16.xml");
  const std::string languagesBuilt = ReadFileBytes(built + L"language_manifest.utf16.xml");
  // Checking that the build files are non-empty keeps the comparisons below from passing with two
  // empty strings.
  ASSERT_FALSE(productBuilt.empty());
  ASSERT_FALSE(languagesBuilt.empty());
  EXPECT_TRUE(ReadResource(output_, L"NORVIK_MANIFEST").bytes == productBuilt);
  EXPECT_TRUE(ReadResource(output_, L"NORVIK_LANG_MANIFEST").bytes == languagesBuilt);
}

TEST_F(StampTest, TheStampedCopyCarriesTheNewProductAndTheStubStaysAsItWas) {
  ASSERT_EQ(Stamp({stub_, product_, output_}), kStampDone) << Basalt::WideToUtf8(err_);
  EXPECT_NE(out_.find(L"Stamped " + output_ + L": \"Fjord Writer \x270E\" 2.0.1.5"), std::wstring::npos)
      << Basalt::WideToUtf8(out_);
  // The input stub must still hold exactly the bytes read in SetUp.
  EXPECT_TRUE(ReadFileBytes(stub_) == stubBytes_) << "the input stub was written";

  // The stub's reader finds one product manifest, the new one, and loads it.
  const Resource product = ReadResource(output_, L"NORVIK_MANIFEST");
  // Exactly one language: the stub's old product manifest did not survive beside the new one.
  EXPECT_EQ(product.languages, 1u);
  config_test::FakeEnvironment environment;
  ProductManifest manifest(environment);
  ASSERT_TRUE(manifest.Load(DecodeManifestResource(product.bytes.data(), product.bytes.size())));
  EXPECT_EQ(manifest.GetSetting(L"Name"), L"Fjord Writer \x270E");
  EXPECT_EQ(manifest.GetSetting(L"InstallerExe"), L"FjordSetup.exe");
  // Without a language manifest given, the stub's own stays.
  const Resource languages = ReadResource(output_, L"NORVIK_LANG_MANIFEST");
  EXPECT_EQ(languages.languages, 1u);
  EXPECT_TRUE(languages.bytes == ReadResource(stub_, L"NORVIK_LANG_MANIFEST").bytes);

  // The loader maps the stamped copy as a program (without running it).
  Basalt::ScopedModule image(::LoadLibraryExW(output_.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
  // The loader maps the copy as an image without resolving imports, which checks that its headers
  // and sections still hold together.
  EXPECT_TRUE(image.valid()) << ::GetLastError();
  // The module is freed before the test ends and its folder is cleaned.
  image.reset();
  EXPECT_TRUE(OtherFiles({product_, output_}).empty());
}

// The header's offset of the COFF symbol table, and the bytes from there on.
std::string SymbolTable(const std::string& image) {
  // 0x3C is where the DOS header holds the offset of the PE signature. +4 skips that 4-byte
  // signature to reach the file header. `image` must be a PE file whose headers lie within it.
  const uint32_t pe = *reinterpret_cast<const uint32_t*>(&image[0x3C]);
  const auto* header = reinterpret_cast<const IMAGE_FILE_HEADER*>(&image[pe + 4]);
  return header->PointerToSymbolTable ? image.substr(header->PointerToSymbolTable) : std::string();
}

// The language resource becomes far larger than the stub's, so the resource section grows and
// pushes later sections and the symbol table further into the file.
TEST_F(StampTest, AResourceSectionThatGrowsMovesWhatFollowsIt) {
  // Two languages of long texts: far more than the stub's resources hold.
  std::string languages = "<?xml version=\"1.0\"?>\n<Languages>\n";
  for (const char* id : {"0409", "0407"}) {
    languages += std::string("<Language Id=\"") + id + "\">\n";
    for (int string : ShownStringIds()) {
      languages += "<String Id=\"" + std::to_string(string) + "\">" + std::string(3000, 'x') + "</String>\n";
    }
    languages += "</Language>\n";
  }
  languages += "</Languages>\n";
  const std::wstring languagesPath = folder_.file(L"languages.xml");
  ASSERT_TRUE(WriteFileBytes(languagesPath, languages));
  ASSERT_EQ(Stamp({stub_, product_, languagesPath, output_}), kStampDone) << Basalt::WideToUtf8(err_);

  const std::string stamped = ReadFileBytes(output_);
  EXPECT_GT(stamped.size(), stubBytes_.size() + 200000);
  // Each ASCII byte of the language file becomes two bytes in the resource, with two more bytes at
  // the start.
  EXPECT_EQ(ReadResource(output_, L"NORVIK_LANG_MANIFEST").bytes.size(), 2 + 2 * (languages.size()));
  // The debugging symbols (which the build leaves in) are still found.
  const std::string symbols = SymbolTable(stubBytes_);
  // The table is only checked when the build left one in the stub. A match means
  // RepointSymbolTable found it at the copy's end and repointed it.
  if (!symbols.empty()) {
    EXPECT_TRUE(SymbolTable(stamped) == symbols);
  }
  Basalt::ScopedModule image(::LoadLibraryExW(output_.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
  EXPECT_TRUE(image.valid()) << ::GetLastError();
}

TEST_F(StampTest, StampingAgainReplacesTheEarlierCopy) {
  ASSERT_EQ(Stamp({stub_, product_, output_}), kStampDone) << Basalt::WideToUtf8(err_);
  ASSERT_TRUE(WriteFileBytes(product_, Replaced(kFjord, "2.0.1.5", "2.0.1.6")));
  // The second stamp must replace the first output through the rename, with the new revision.
  ASSERT_EQ(Stamp({stub_, product_, output_}), kStampDone) << Basalt::WideToUtf8(err_);
  const Resource product = ReadResource(output_, L"NORVIK_MANIFEST");
  EXPECT_NE(DecodeManifestResource(product.bytes.data(), product.bytes.size()).find(L"2.0.1.6"), std::wstring::npos);
  // No temporary file is left from either run.
  EXPECT_TRUE(OtherFiles({product_, output_}).empty());
}

TEST_F(StampTest, BrokenManifestsAreRefusedWithTheirLineAndNothingIsWritten) {
  const struct {
    const char* what;
    std::string text;
    const char* says;  // the start of the report's line
  } cases[] = {
      {"bad XML", Replaced(kFjord, "</ProductData>", "</ProductDat>"), ":13: XML error: "},
      {"no name", Replaced(kFjord, "<Name>Fjord Writer \xE2\x9C\x8E</Name>", ""), ":8: Name is missing"},
      {"an installer file name leaving the folder", Replaced(kFjord, "fjord/FjordSetup.exe", "..\\evil.exe"),
       ":16: the installer's file name \"..evil.exe\""},
      {"an installer from a file share", Replaced(kFjord, "http://downloads.example.com", "file://server"),
       ":16: the installer's URI \"file://server/fjord/FjordSetup.exe\" is not a plain http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(product_, c.text));
    EXPECT_EQ(Stamp({stub_, product_, output_}), kStampRefused);
    EXPECT_NE(err_.find(product_ + Basalt::Utf8ToWide(c.says)), std::wstring::npos) << Basalt::WideToUtf8(err_);
    EXPECT_NE(err_.find(L"DSStamp: nothing written"), std::wstring::npos);
    // Refusal happens before the stub is read, so neither an output nor a temporary file exists.
    EXPECT_TRUE(OtherFiles({product_}).empty());
  }
  EXPECT_TRUE(ReadFileBytes(stub_) == stubBytes_);
}

TEST_F(StampTest, ABrokenLanguageManifestIsRefusedToo) {
  const std::wstring languages = folder_.file(L"languages.xml");
  ASSERT_TRUE(WriteFileBytes(languages, "<?xml version=\"1.0\"?>\n<Languages>\n<Language Id=\"0407\"/>\n</Languages>\n"));
  EXPECT_EQ(Stamp({stub_, product_, languages, output_}), kStampRefused);
  EXPECT_NE(err_.find(languages + L":2: there is no English Language"), std::wstring::npos) << Basalt::WideToUtf8(err_);
  EXPECT_NE(err_.find(languages + L":3: Language 0407 lacks the strings 128, 129"), std::wstring::npos);
  EXPECT_TRUE(OtherFiles({product_, languages}).empty());
}

TEST_F(StampTest, TheOutputMustNotBeTheInput) {
  const std::wstring input = folder_.file(L"Stub.exe");
  ASSERT_TRUE(WriteFileBytes(input, stubBytes_));
  // The same path, an uppercase spelling, and a path with a "\.\" segment are all caught by
  // IsSameFile's comparison of full paths.
  for (const std::wstring& output : {input, folder_.file(L"STUB.EXE"), folder_.path() + L"\\.\\Stub.exe"}) {
    EXPECT_EQ(Stamp({input, product_, output}), kStampBadInput) << Basalt::WideToUtf8(output);
    EXPECT_NE(err_.find(L"must be another file than IN.exe"), std::wstring::npos) << Basalt::WideToUtf8(err_);
  }
  EXPECT_TRUE(ReadFileBytes(input) == stubBytes_);
}

TEST_F(StampTest, OnlyAnUnsignedStubIsStamped) {
  const std::wstring text = folder_.file(L"notes.exe");
  // Too short for a DOS header, so the headers stay null despite the "MZ".
  ASSERT_TRUE(WriteFileBytes(text, "MZ not really a program"));
  EXPECT_EQ(Stamp({text, product_, output_}), kStampBadInput);
  EXPECT_NE(err_.find(L"is not a 32-bit Windows program"), std::wstring::npos) << Basalt::WideToUtf8(err_);

  // This test program is a Windows program, but no stub.
  EXPECT_EQ(Stamp({Basalt::Application().Path(), product_, output_}), kStampBadInput);
  EXPECT_NE(err_.find(L"has no NORVIK_MANIFEST resource"), std::wstring::npos) << Basalt::WideToUtf8(err_);

  // A signed stub: its certificate table entry (data directory 4) is set.
  std::string signedStub = stubBytes_;
  // 0x3C again holds the PE signature's offset. The security entry lies past the 4-byte signature,
  // the file header and DataDirectory's offset, at index 4.
  const uint32_t pe = *reinterpret_cast<const uint32_t*>(&signedStub[0x3C]);
  const size_t securityEntry = pe + 4 + sizeof(IMAGE_FILE_HEADER) + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) +
                               IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
  // The entry points at the old end of the file with size 8, and 8 zero bytes are appended so the
  // entry lies within the file. The tool only looks at the nonzero size.
  const uint32_t entry[2] = {static_cast<uint32_t>(signedStub.size()), 8};
  signedStub.replace(securityEntry, sizeof(entry), reinterpret_cast<const char*>(entry), sizeof(entry));
  signedStub.append(8, '\0');
  const std::wstring signedPath = folder_.file(L"signed.exe");
  ASSERT_TRUE(WriteFileBytes(signedPath, signedStub));
  EXPECT_EQ(Stamp({signedPath, product_, output_}), kStampBadInput);
  EXPECT_NE(err_.find(L"is signed: stamp the unsigned build"), std::wstring::npos) << Basalt::WideToUtf8(err_);
  EXPECT_TRUE(OtherFiles({product_, text, signedPath}).empty());
}

// The stamped copy's product manifest, loaded as the stub loads it.
ReadPins StampedPins(const std::wstring& exe) {
  // Decodes the product resource the way the stub does and reads its trust pins through
  // ReadTrustPins.
  const Resource product = ReadResource(exe, L"NORVIK_MANIFEST");
  config_test::FakeEnvironment environment;
  ProductManifest manifest(environment);
  EXPECT_TRUE(manifest.Load(DecodeManifestResource(product.bytes.data(), product.bytes.size())));
  return ReadTrustPins(manifest);
}

std::wstring UpperHashOf(const std::string& bytes) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The expected pins are compared through SamePins with the pins read back, and this test builds
  // them as uppercase hex.
  std::wstring hex = Sha256::Hex(hash.Final());
  for (wchar_t& c : hex) c = static_cast<wchar_t>(::towupper(c));
  return hex;
}

// The pins the build's signed test programs give: their hash and size, and
// the throwaway certificate that signed them.
TEST_F(StampTest, PinsTheInstallerTheHandlerAndFurtherSigners) {
  const std::wstring installer = testartifacts::Path(L"TestInstaller.exe");
  const std::wstring handler = testartifacts::Path(L"TestInstallHandler.dll");
  const std::wstring unsignedInstaller = testartifacts::Path(L"TestInstaller-unsigned.exe");
  const std::wstring certificate = testartifacts::Path(L"signer.pem");
  const std::optional<SignerIdentity> testSigner =
      SignerOfCertificate(ReadFileBytes(certificate));  // checked against the file in the installer's tests
  ASSERT_TRUE(testSigner);
  // A further signer of the vendor's: the test certificate with one digit of
  // its signature changed, still a certificate of the same subject, with
  // another thumbprint.
  const std::wstring renewal = folder_.file(L"renewal.pem");
  std::string renewed = ReadFileBytes(certificate);
  // Finds the last character before "-----END" that is neither '=' nor a newline, then steps back
  // eight characters. Swapping 'A' and 'B' always changes the character and keeps valid base64.
  const size_t changed = renewed.find_last_not_of("=\r\n", renewed.find("-----END")) - 8;
  renewed[changed] = renewed[changed] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(WriteFileBytes(renewal, renewed));
  const std::optional<SignerIdentity> renewalSigner = SignerOfCertificate(renewed);
  ASSERT_TRUE(renewalSigner);
  ASSERT_NE(renewalSigner->thumbprint, testSigner->thumbprint);
  const SignerIdentity other = *renewalSigner;
  const FilePin installerPin{UpperHashOf(ReadFileBytes(installer)), ReadFileBytes(installer).size()};
  const FilePin handlerPin{UpperHashOf(ReadFileBytes(handler)), ReadFileBytes(handler).size()};
  const FilePin unsignedPin{UpperHashOf(ReadFileBytes(unsignedInstaller)), ReadFileBytes(unsignedInstaller).size()};

  struct Case {
    const char* what;
    std::vector<std::wstring> options;
    std::optional<FilePin> installer;
    std::optional<FilePin> handler;
    std::vector<SignerIdentity> signers;
  };
  // Each case lists the pins and signers expected back. A signer shared by the installer and
  // handler appears once. A signed handler given as --publisher goes through the "MZ" path.
  const Case cases[] = {
      {"the installer and its signer", {L"--installer", installer}, installerPin, std::nullopt, {*testSigner}},
      {"the handler, the same signer once", {L"--install-handler", handler, L"--installer", installer}, installerPin,
       handlerPin, {*testSigner}},
      {"a renewal certificate", {L"--installer", installer, L"--publisher", renewal}, installerPin, std::nullopt,
       {*testSigner, other}},
      {"signers only, from a PEM file and a signed program", {L"--publisher", certificate, L"--publisher", handler},
       std::nullopt, std::nullopt, {*testSigner}},
      {"an unsigned installer with its signer named", {L"--installer", unsignedInstaller, L"--publisher", renewal},
       unsignedPin, std::nullopt, {other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::wstring> args = c.options;
    args.insert(args.end(), {stub_, product_, output_});
    ASSERT_EQ(Stamp(args), kStampDone) << Basalt::WideToUtf8(err_);
    const ReadPins read = StampedPins(output_);
    EXPECT_FALSE(read.broken);
    TrustPins expected;
    expected.installer = c.installer;
    expected.installHandler = c.handler;
    expected.signers = c.signers;
    EXPECT_TRUE(SamePins(read.pins, expected)) << Basalt::WideToUtf8(DescribePins(read.pins));
    // The vendor reads what was pinned, and is told to sign.
    EXPECT_NE(out_.find(L"Pinned:\n" + DescribePins(expected)), std::wstring::npos) << Basalt::WideToUtf8(out_);
    EXPECT_NE(out_.find(L"Sign " + output_ + L" now"), std::wstring::npos);
    // A note is printed only in the case of the unsigned installer, whose signer is named by
    // --publisher.
    EXPECT_EQ(out_.find(L"note: ") != std::wstring::npos, c.installer && c.installer->sha256 == unsignedPin.sha256);
    EXPECT_TRUE(OtherFiles({product_, output_, renewal}).empty());
  }

  // Stamping the stamped manifest again replaces the pins it had.
  const Resource stamped = ReadResource(output_, L"NORVIK_MANIFEST");
  ASSERT_TRUE(WriteFileBytes(
      product_, "<" + Basalt::WideToUtf8(DecodeManifestResource(stamped.bytes.data(), stamped.bytes.size()))));
  // The previous case pinned the unsigned installer and the renewal signer. Stamping again with
  // only --installer must leave exactly the installer pin and the test signer, which shows the
  // pins are replaced rather than merged.
  ASSERT_EQ(Stamp({L"--installer", installer, stub_, product_, output_}), kStampDone) << Basalt::WideToUtf8(err_);
  TrustPins again;
  again.installer = installerPin;
  again.signers = {*testSigner};
  EXPECT_TRUE(SamePins(StampedPins(output_).pins, again)) << Basalt::WideToUtf8(DescribePins(StampedPins(output_).pins));
}

TEST_F(StampTest, RefusesPinsThatVouchForNothing) {
  const std::wstring text = folder_.file(L"notes.txt");
  ASSERT_TRUE(WriteFileBytes(text, "not a certificate"));
  const struct {
    const char* what;
    std::vector<std::wstring> options;
    const wchar_t* says;
  } cases[] = {
      {"an unsigned installer", {L"--installer", testartifacts::Path(L"TestInstaller-unsigned.exe")},
       L"carries no signature this machine trusts (0x800B0100): sign it first, or name its signer with --publisher"},
      {"a changed installer", {L"--installer", testartifacts::Path(L"TestInstaller-tampered.exe")},
       L"carries no signature this machine trusts (0x80096010)"},
      {"an unsigned handler", {L"--install-handler", testartifacts::Path(L"TestInstallHandler-unsigned.dll")},
       L"carries no signature this machine trusts"},
      {"a publisher that is no certificate", {L"--publisher", text},
       L"is neither a certificate (DER or PEM) nor a signed program"},
      {"a publisher program that is not signed", {L"--publisher", testartifacts::Path(L"TestInstaller-unsigned.exe")},
       L"give its signer's certificate file instead"},
      {"a missing installer", {L"--installer", folder_.file(L"missing.exe")}, L"cannot open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::wstring> args = c.options;
    args.insert(args.end(), {stub_, product_, output_});
    // Every refusal happens while pins are gathered, before any copy is made, so neither the
    // output nor a temporary file may exist.
    EXPECT_EQ(Stamp(args), kStampBadInput);
    EXPECT_NE(err_.find(c.says), std::wstring::npos) << Basalt::WideToUtf8(err_);
    EXPECT_FALSE(testutil::FileExists(output_));
    EXPECT_TRUE(OtherFiles({product_, text}).empty());
  }
}

// The tool as a vendor runs it: exit codes and what it prints.
int RunTool(const std::wstring& arguments, const std::wstring& log, std::string& printed) {
  // The log handle is inheritable and CreateProcessW is told to inherit handles, so the tool
  // writes both its output and its errors into this one file.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  Basalt::ScopedFileHandle file(::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return -1;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = file.get();
  startup.hStdError = file.get();
  std::wstring line = L"\"" + testutil::BuildRoot() + L"\\tools\\DSStamp.exe\" " + arguments;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return -1;
  Basalt::ScopedHandle process(info.hProcess), thread(info.hThread);
  // Any failure to launch the tool, or a run longer than 60 seconds, returns -1.
  if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // The test closes its own handle to the log only after the tool has exited, then reads the log.
  file.reset();
  printed = ReadFileBytes(log);
  return static_cast<int>(code);
}

TEST_F(StampTest, TheToolsExitCodesAndWords) {
  const std::wstring log = folder_.file(L"log.txt");
  const std::wstring files = L"\"" + stub_ + L"\" \"" + product_ + L"\" \"" + output_ + L"\"";
  std::string printed;
  // The exit codes are 0 for done, 2 for usage, 1 for refused manifests and 3 for bad input.
  EXPECT_EQ(RunTool(L"--help", log, printed), 0);
  EXPECT_NE(printed.find("Exit codes:"), std::string::npos) << printed;
  EXPECT_EQ(RunTool(L"--bogus", log, printed), 2);
  EXPECT_NE(printed.find("DSStamp: unknown option --bogus"), std::string::npos) << printed;

  EXPECT_EQ(RunTool(L"--check \"" + product_ + L"\"", log, printed), 0);
  // The test expects the printed line to end in CRLF, with the name as UTF-8 bytes.
  EXPECT_NE(printed.find(": \"Fjord Writer \xE2\x9C\x8E\" 2.0.1.5: fine\r\n"), std::string::npos) << printed;
  EXPECT_FALSE(testutil::FileExists(output_));
  EXPECT_EQ(RunTool(files, log, printed), 0);
  EXPECT_NE(printed.find("Stamped "), std::string::npos) << printed;

  ASSERT_TRUE(WriteFileBytes(product_, Replaced(kFjord, ">Online<", ">online<")));
  EXPECT_EQ(RunTool(files, log, printed), 1);
  EXPECT_NE(printed.find("product.xml:4: ReleaseType \"online\" must be Retail, Online or Upgrade"), std::string::npos)
      << printed;
  // The manifest is read before the stub, so the missing manifest is what makes the tool exit with
  // 3.
  EXPECT_EQ(RunTool(L"\"" + folder_.file(L"missing.exe") + L"\" \"" + folder_.file(L"missing.xml") + L"\" x.exe", log,
                    printed),
            3);
  EXPECT_NE(printed.find("DSStamp: cannot open "), std::string::npos) << printed;
}

}  // namespace
