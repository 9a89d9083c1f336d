/*
 * Runs the Windows environment against the real machine. It reads manifest resources from the test
 * executable itself and writes a registry override under a per-process key in the current user's
 * hive. It also queries the locale and creates real folders under temp. The fixture deletes the
 * value and the key after each test.
 */
#include "config/product_manifest_win.h"

#include <gtest/gtest.h>

#include <cwctype>

#include "config/test_support.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/registry.h"
#include "foundation/sysinfo.h"

namespace {

TEST(LoadManifestResource, DropsTheFirstTwoBytes) {
  // The language manifest carries a byte-order mark there.
  const std::wstring languages = ProductManifest::LoadManifestResource(L"NORVIK_LANG_MANIFEST");
  // The language manifest keeps its leading "<" because the two dropped bytes were its mark. An
  // unknown resource gives an empty string.
  EXPECT_EQ(languages.substr(0, 6), L"<?xml ");
  // The product manifest has none, so its first character goes.
  const std::wstring product = ProductManifest::LoadManifestResource(L"NORVIK_MANIFEST");
  EXPECT_EQ(product.substr(0, 5), L"?xml ");
  EXPECT_NE(product.find(L"<DownloadManager>"), std::wstring::npos);
  EXPECT_EQ(ProductManifest::LoadManifestResource(L"NO_SUCH_RESOURCE"), L"");
}

// Reads its override from a key of its own, so it does not meet other tests
// that use the product's key.
class WindowsEnvironment : public testing::Test {
 protected:
  void TearDown() override {
    registry_.DeleteValue(key_, L"LangId");
    registry_.DeleteKey(key_);
  }
  Basalt::Registry registry_{HKEY_CURRENT_USER};
  // The process id in the key name keeps concurrent test runs from sharing the value.
  std::wstring key_ = Basalt::FormatW(L"Software\\DownloadStubConfigTests-%lu", ::GetCurrentProcessId());
  WindowsManifestEnvironment environment_{HKEY_CURRENT_USER, key_};
};

TEST_F(WindowsEnvironment, RegistryLanguageOverridesTheUserLanguage) {
  EXPECT_EQ(environment_.LanguageOverride(), L"");
  {
    ProductManifest manifest(environment_);
    // Without an override, LANGID is the user's locale language.
    EXPECT_EQ(manifest.GetSetting(L"LANGID"), environment_.UserLanguageId());
  }
  ASSERT_TRUE(registry_.WriteString(key_, L"LangId", L"0c0a", true));
  EXPECT_EQ(environment_.LanguageOverride(), L"0c0a");
  ProductManifest manifest(environment_);
  EXPECT_EQ(manifest.GetSetting(L"LANGID"), L"0c0a");
  // The override also drives LANG and MAPPEDLANGID; for this id the mapped id is the id itself.
  EXPECT_EQ(manifest.GetSetting(L"LANG"), L"Spanish");
  EXPECT_EQ(manifest.GetSetting(L"MAPPEDLANGID"), L"0c0a");
}

TEST_F(WindowsEnvironment, UserLanguageIsFourHexDigits) {
  const std::wstring id = environment_.UserLanguageId();
  ASSERT_EQ(id.size(), 4u);
  for (wchar_t c : id) EXPECT_TRUE(std::iswxdigit(c)) << static_cast<int>(c);
}

TEST_F(WindowsEnvironment, FoldersAreCreatedWithTheirParents) {
  const std::wstring temp = environment_.TempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), L'\\');
  const std::wstring top = temp + Basalt::FormatW(L"ds-config-%lu", ::GetCurrentProcessId());
  const std::wstring deep = top + L"\\a\\b";
  EXPECT_TRUE(environment_.CreateFolder(deep));
  EXPECT_TRUE(environment_.CreateFolder(deep)) << "an existing folder is fine";
  // A file in the way: nothing to create, but no folder either.
  const std::wstring file = top + L"\\file";
  Basalt::ScopedFileHandle handle(
      ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(handle.valid());
  handle.reset();
  EXPECT_FALSE(environment_.CreateFolder(file));
  // The shell rejects the "<" and ">" characters with a code other than "already exists", and
  // CreateFolder turns that into an exception.
  EXPECT_THROW(environment_.CreateFolder(top + L"\\bad<name>\\x"), Basalt::BaseException);
  ::DeleteFileW(file.c_str());
  ::RemoveDirectoryW(deep.c_str());
  ::RemoveDirectoryW((top + L"\\a").c_str());
  ::RemoveDirectoryW(top.c_str());
}

// Uses the default environment, so loading really creates the product folder under the common data
// folder. The test then checks that the folder exists as a directory.
TEST(EmbeddedProductManifest, LoadsOnThisMachine) {
  ProductManifest manifest;
  ASSERT_TRUE(manifest.Load(ProductManifest::LoadManifestResource(L"NORVIK_MANIFEST")));
  const std::wstring folder =
      Basalt::SystemInfo().CommonAppDataFolder() + L"\\Norvik\\DownloadManager\\Sample Product3.0";
  EXPECT_EQ(manifest.GetSetting(L"DestPath"), folder + L"\\");
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(manifest.GetSetting(L"Name"), L"Sample Product");
  EXPECT_EQ(manifest.GetIntSetting(L"MinOSServicePack"), 2);
  EXPECT_FALSE(manifest.GetSetting(L"LANG").empty());
  EXPECT_FALSE(manifest.GetSetting(L"InstallerExe").empty());
}

}  // namespace
