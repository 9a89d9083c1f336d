// Native build: no registry, locale or resources, and tests and fuzzing
// must not create folders, so the product folder is never there.
#include "config/product_manifest.h"

namespace {

class NativeManifestEnvironment : public ManifestEnvironment {
 public:
  std::wstring LanguageOverride() override { return std::wstring(); }
  std::wstring UserLanguageId() override { return std::wstring(); }
  std::wstring CommonAppDataFolder() override { return L"C:\\ProgramData"; }
  bool CreateFolder(const std::wstring&) override { return false; }
  std::wstring TempFolder() override { return L"C:\\Temp\\"; }
};

}  // namespace

ManifestEnvironment& PlatformManifestEnvironment() {
  static NativeManifestEnvironment* environment = new NativeManifestEnvironment();
  return *environment;
}

std::wstring ProductManifest::LoadManifestResource(const wchar_t*) { return std::wstring(); }
