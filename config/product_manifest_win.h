// The product manifest's view of the running Windows machine.
#pragma once
#include <string>

#include "config/product_manifest.h"
#include "foundation/productpaths.h"
#include "foundation/win.h"

class WindowsManifestEnvironment : public ManifestEnvironment {
 public:
  // The "LangId" override is read from `key` under `root`; tests point it at
  // a key of their own.
  explicit WindowsManifestEnvironment(HKEY root = HKEY_LOCAL_MACHINE, std::wstring key = Basalt::kProductRegistryKey)
      : root_(root), key_(std::move(key)) {}

  std::wstring LanguageOverride() override;
  std::wstring UserLanguageId() override;
  std::wstring CommonAppDataFolder() override;
  bool CreateFolder(const std::wstring& path) override;
  std::wstring TempFolder() override;

 private:
  HKEY root_;
  std::wstring key_;
};
