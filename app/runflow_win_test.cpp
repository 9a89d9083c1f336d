// The run flow's work on the machine: the product folder's executables and
// their refresh, the installed version, the last offered version in the
// registry and the installer beside a retail stub.
#include "app/runflow_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/sysinfo.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "installer/workflowtest_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testutil_win.h"

namespace {

using testutil::FileExists;
using testutil::TempFolder;

// An ASSERT in a void helper ends only the helper, so the calling test goes on after a failed
// write.
void Touch(const std::wstring& path) { ASSERT_TRUE(testutil::WriteFileBytes(path, "x")) << Basalt::WideToUtf8(path); }

// This test exe carries the version resource of tests/support/testversion.rc:
// "FileVersion" "3, 1, 4, 15".
std::wstring VersionedProgram() {
  // Gets the running test program's own path, whose version resource the copies below carry.
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// A product folder with executables, other files and an executable in a
// subfolder, and a manifest pointing at it.
class ProductFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The trailing backslash is needed because RefreshOutdatedDownload concatenates DestPath and
    // InstallerExe.
    manifest.SetSetting(L"DestPath", folder.path() + L"\\");
    manifest.SetSetting(L"InstallerExe", L"Setup.exe");
    // Setup.exe is a copy of the versioned test program, so its version reads "3, 1, 4, 15".
    // OLD.EXE is upper case to check that the extension is matched in any case.
    ASSERT_TRUE(::CopyFileW(VersionedProgram().c_str(), folder.file(L"Setup.exe").c_str(), FALSE));
    Touch(folder.file(L"OLD.EXE"));
    Touch(folder.file(L"readme.txt"));
    // This file, the directory "folder.exe" and "sub\inner.exe" are each names that the search for
    // executables directly in the folder must not return.
    Touch(folder.file(L"setup.exe_old"));
    ASSERT_TRUE(::CreateDirectoryW(folder.file(L"folder.exe").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(folder.file(L"sub").c_str(), nullptr));
    Touch(folder.file(L"sub\\inner.exe"));
  }
  void ExpectRefreshed(bool refreshed) {
    EXPECT_EQ(FileExists(folder.file(L"Setup.exe")), !refreshed);
    EXPECT_EQ(FileExists(folder.file(L"OLD.EXE")), !refreshed);
    // Rows of the table test reset this setting to empty, so a refresh in one row does not carry
    // over to the next.
    EXPECT_EQ(manifest.GetSetting(L"DownloadsToRefresh"), refreshed ? L"ALL" : L"");
    // Only executables directly in the folder go.
    EXPECT_TRUE(FileExists(folder.file(L"readme.txt")));
    EXPECT_TRUE(FileExists(folder.file(L"setup.exe_old")));
    EXPECT_TRUE(FileExists(folder.file(L"sub\\inner.exe")));
    EXPECT_NE(::GetFileAttributesW(folder.file(L"folder.exe").c_str()), INVALID_FILE_ATTRIBUTES);
  }

  TempFolder folder;
  ProductManifest manifest;
};

TEST_F(ProductFolder, ExecutablesAreTheFilesDirectlyInIt) {
  std::vector<std::wstring> found = ExecutablesIn(folder.path());
  // Find order and letter case are not what the test compares, so both lists are lower-cased and
  // sorted.
  for (std::wstring& path : found) path = Basalt::ToLowerAscii(path);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::wstring>{Basalt::ToLowerAscii(folder.file(L"OLD.EXE")),
                                              Basalt::ToLowerAscii(folder.file(L"Setup.exe"))}));
  // A folder that does not exist gives no executables rather than an error.
  EXPECT_TRUE(ExecutablesIn(folder.file(L"missing")).empty());
}

TEST_F(ProductFolder, RefreshDeletesItsExecutablesAndDiscardsTheDownloadState) {
  RefreshForNewVersion(manifest, manifest.GetSetting(L"DestPath"));
  ExpectRefreshed(true);
}

TEST_F(ProductFolder, InstalledVersionIsTheProgramsFileVersionText) {
  EXPECT_EQ(ExistingInstallerVersion(folder.file(L"Setup.exe")), L"3, 1, 4, 15");
  // readme.txt holds only "x" and so has no version resource. "folder.exe" is a directory.
  EXPECT_EQ(ExistingInstallerVersion(folder.file(L"readme.txt")), L"") << "no version resource";
  EXPECT_EQ(ExistingInstallerVersion(folder.file(L"missing.exe")), L"");
  EXPECT_EQ(ExistingInstallerVersion(folder.file(L"folder.exe")), L"");
}

// For example, "3, 1, 4, 15" against revision "3" is not older, and against "2.5" it is newer, so
// neither row refreshes.
TEST_F(ProductFolder, AnOutdatedInstallerRefreshesTheFolder) {
  // The installer there is version 3 (its text reads "3, 1, 4, 15").
  const struct {
    const wchar_t* revision;
    const wchar_t* minReleaseForSmartUpdate;
    bool refreshed;
  } cases[] = {
      {L"6.0", L"", true},      // older than the release
      {L"6.0", L"2.0", false},  // at least the smart-update release: kept
      {L"6.0", L"4.0", true},   // below it too
      {L"3", L"", false},       // the same release
      {L"2.5", L"", false},     // newer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Basalt::WideToUtf8(std::wstring(c.revision) + L" / " + c.minReleaseForSmartUpdate));
    manifest.SetSetting(L"DownloadsToRefresh", L"");
    // A refreshing row deletes both executables. This restores them so that every row starts from
    // the same stocked folder.
    if (!FileExists(folder.file(L"Setup.exe"))) {
      ASSERT_TRUE(::CopyFileW(VersionedProgram().c_str(), folder.file(L"Setup.exe").c_str(), FALSE));
      Touch(folder.file(L"OLD.EXE"));
    }
    manifest.SetSetting(L"Revision", c.revision);
    manifest.SetSetting(L"MinReleaseForSU", c.minReleaseForSmartUpdate);
    EXPECT_EQ(RefreshOutdatedDownload(manifest), c.refreshed);
    ExpectRefreshed(c.refreshed);
  }
}

TEST_F(ProductFolder, NoEarlierInstallerNoRefresh) {
  // The installer name points at an absent file, so its version is empty and even revision 99
  // causes no refresh.
  manifest.SetSetting(L"InstallerExe", L"NotYetDownloaded.exe");
  manifest.SetSetting(L"Revision", L"99");
  EXPECT_FALSE(RefreshOutdatedDownload(manifest));
  ExpectRefreshed(false);
}

// The product manifest as the stub embeds it (Windows XP SP2 at least), with
// its minimum replaced.
std::wstring ManifestWithMinimum(const std::wstring& minimum) {
  // The minimum is edited as text in the embedded manifest. An empty replacement removes the major
  // minimum altogether.
  std::wstring text = ProductManifest::LoadManifestResource(L"NORVIK_MANIFEST");
  const std::wstring from = L"<MinMajorOSVersion>5</MinMajorOSVersion>";
  const size_t at = text.find(from);
  // If the exact element is missing, the text comes back unchanged and keeps the manifest's own
  // minimum.
  if (at != std::wstring::npos) text.replace(at, from.size(), minimum);
  return text;
}

TEST(WindowsVersion, CheckedAgainstTheManifestsMinimum) {
  const Basalt::SystemInfo system;
  ASSERT_TRUE(system.valid());
  const struct {
    const char* what;
    const wchar_t* minimum;
    bool passes;
  } cases[] = {
      {"the product's own minimum", L"<MinMajorOSVersion>5</MinMajorOSVersion>", true},
      {"a Windows yet to come", L"<MinMajorOSVersion>99</MinMajorOSVersion>", false},
      {"no minimum major: the minor and service pack say nothing", L"", true},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh environment and manifest, so no setting carries from one row into the
    // next.
    config_test::FakeEnvironment environment;
    ProductManifest manifest(environment);
    ASSERT_TRUE(manifest.Load(ManifestWithMinimum(c.minimum))) << c.what;
    std::wstring description;
    EXPECT_EQ(CheckMinimumOS(manifest, description), c.passes) << c.what;
    if (!c.passes) {
      // rfind at position 0 is a prefix test: the refusal text must start with the system's name.
      EXPECT_EQ(description.rfind(system.OSName(), 0), 0u) << Basalt::WideToUtf8(description);
    }
  }
}

// The last offered version under a key of the test's own, removed afterwards.
class LastOffered : public testing::Test {
 protected:
  void TearDown() override {
    // Removing the value first leaves the test key empty before it is deleted.
    registry.DeleteValue(key, L"Retail_Test Product");
    registry.DeleteKey(key);
  }
  // The process id in the key name keeps concurrent test runs from sharing a key.
  const std::wstring key = L"Software\\DownloadStubTests-LastOffered-" + std::to_wstring(::GetCurrentProcessId());
  const Basalt::Registry registry{HKEY_CURRENT_USER};
  const LastOfferedVersion lastOffered{HKEY_CURRENT_USER, key, L"Retail_Test Product"};
};

TEST_F(LastOffered, WithoutItsKeyNothingIsReadWrittenOrCreated) {
  EXPECT_EQ(lastOffered.Read(), L"");
  EXPECT_FALSE(lastOffered.Write(L"3.1"));
  // The failed Write must also not have created the key.
  EXPECT_FALSE(registry.KeyExists(key));
}

TEST_F(LastOffered, KeptAsAStringUnderTheExistingKey) {
  // The key has to exist before Write can succeed, and this call with true is how the test
  // provides it.
  ASSERT_TRUE(registry.KeyExists(key, true));
  EXPECT_EQ(lastOffered.Read(), L"") << "no value yet";
  EXPECT_TRUE(lastOffered.Write(L"3.1"));
  EXPECT_EQ(lastOffered.Read(), L"3.1");
  std::wstring stored;
  EXPECT_TRUE(registry.ReadString(key, L"Retail_Test Product", stored));
  EXPECT_EQ(stored, L"3.1");
  // A second write replaces the stored value rather than adding another.
  EXPECT_TRUE(lastOffered.Write(L"3.2"));
  EXPECT_EQ(lastOffered.Read(), L"3.2");
}

// The installer on a retail disc, beside the stub: started only with a
// trusted signature, and only by a plain name.
class BesideInstaller : public testing::Test {
 protected:
  void Place(const wchar_t* artifact) {
    // FALSE lets each Place overwrite the CDSetup.exe left by an earlier one.
    ASSERT_TRUE(::CopyFileW(testartifacts::Path(artifact).c_str(), folder.file(L"CDSetup.exe").c_str(), FALSE));
  }
  // The file in which the test installer records the command line it was given.
  std::wstring Record() const { return folder.file(L"CDSetup.exe") + L".cmdline.txt"; }

  TempFolder folder;
};

TEST_F(BesideInstaller, SignedIsStartedWithTheManifestsCommandLine) {
  Place(L"TestInstaller.exe");
  EXPECT_EQ(LaunchInstallerBesideStub(folder.path(), L"CDSetup.exe", L"/S /lang=en"), BesideInstallerLaunch::kStarted);
  // The launch returns once the shell has started the process, so the test waits for the record to
  // appear before reading it.
  ASSERT_TRUE(workflowtest::WaitFor([&] { return FileExists(Record()); }));
  // The search includes a leading space because the parameters follow the program's own part of
  // the recorded command line.
  EXPECT_NE(testutil::ReadFileBytes(Record()).find(" /S /lang=en"), std::string::npos);
}

TEST_F(BesideInstaller, RefusedWithoutATrustedSignatureAndKept) {
  for (const wchar_t* artifact : {L"TestInstaller-unsigned.exe", L"TestInstaller-tampered.exe"}) {
    SCOPED_TRACE(Basalt::WideToUtf8(artifact));
    Place(artifact);
    EXPECT_EQ(LaunchInstallerBesideStub(folder.path(), L"CDSetup.exe", L""), BesideInstallerLaunch::kRefused);
    // Each refused file stays on disk, so the next artifact is copied over an existing file.
    EXPECT_TRUE(FileExists(folder.file(L"CDSetup.exe"))) << "the disc's file is not ours to delete";
  }
  // A missing file gets past the name check and is refused at the signature check, not reported as
  // a bad name.
  EXPECT_EQ(LaunchInstallerBesideStub(folder.path(), L"Missing.exe", L""), BesideInstallerLaunch::kRefused);
}

TEST_F(BesideInstaller, ANameThatLeavesTheFolderIsNotRun) {
  Place(L"TestInstaller.exe");
  ASSERT_TRUE(::CreateDirectoryW(folder.file(L"stub").c_str(), nullptr));
  // A parent reference, an empty name, a forward-slash path and a drive-relative name are each
  // rejected by the name check. CDSetup.exe in the parent folder is a signed file that "..\" would
  // otherwise reach.
  for (const wchar_t* name : {L"..\\CDSetup.exe", L"", L"sub/CDSetup.exe", L"C:CDSetup.exe"}) {
    EXPECT_EQ(LaunchInstallerBesideStub(folder.file(L"stub"), name, L""), BesideInstallerLaunch::kNotPlainName)
        << Basalt::WideToUtf8(name);
  }
}

}  // namespace
