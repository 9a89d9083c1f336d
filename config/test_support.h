// Helpers shared by the configuration tests.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "foundation/exception.h"
#include "foundation/strings.h"
#include "foundation/trace.h"
#include "tests/support/tracecapture.h"

namespace config_test {


// A machine of the test's making: nothing is read or created for real.
class FakeEnvironment : public ManifestEnvironment {
 public:
  std::wstring LanguageOverride() override { return languageOverride; }
  std::wstring UserLanguageId() override { return userLanguageId; }
  std::wstring CommonAppDataFolder() override { return commonAppData; }
  bool CreateFolder(const std::wstring& path) override {
    created.push_back(path);
    if (failCreation) throw Basalt::BaseException(L"test", 0, L"cannot create", 5);
    return folderExists;
  }
  std::wstring TempFolder() override { return temp; }

  std::wstring languageOverride;
  std::wstring userLanguageId = L"0409";
  std::wstring commonAppData = L"C:\\ProgramData";
  std::wstring temp = L"C:\\Temp\\";
  bool folderExists = true;
  bool failCreation = false;
  std::vector<std::wstring> created;
};

// The text of an embedded manifest as the program reads it: from the test
// exe's resources on Windows, from the repository's UTF-8 file natively.
inline std::wstring EmbeddedManifest(const wchar_t* resource, const char* file) {
#if defined(_WIN32)
  (void)file;
  return ProductManifest::LoadManifestResource(resource);
#else
  (void)resource;
  std::ifstream in(std::string(DS_SOURCE_DIR) + "/ui/res/" + file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return Basalt::Utf8ToWide(bytes.str());
#endif
}

inline std::wstring ProductManifestText() { return EmbeddedManifest(L"NORVIK_MANIFEST", "product_manifest.xml"); }
inline std::wstring LanguageManifestText() {
  return EmbeddedManifest(L"NORVIK_LANG_MANIFEST", "language_manifest.xml");
}

}  // namespace config_test
