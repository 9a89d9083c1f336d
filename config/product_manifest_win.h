// The product manifest's view of the running Windows machine.
#pragma once
#include <string>

#include "config/product_manifest.h"
#include "foundation/win.h"

// The key holding the "LangId" override, under HKEY_LOCAL_MACHINE.
constexpr const wchar_t* kProductRegistryKey = L"SOFTWARE\\Norvik\\DownloadManagerAPI";

class WindowsManifestEnvironment : public ManifestEnvironment {
 public:
  // Tests point the override at a key of their own.
  explicit WindowsManifestEnvironment(HKEY root = HKEY_LOCAL_MACHINE, std::wstring key = kProductRegistryKey)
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
