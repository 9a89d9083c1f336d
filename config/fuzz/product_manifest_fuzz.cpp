// The product manifest loader, its file lists and rewrites. The first byte
// picks the machine (user language, whether the product folder can be made)
// and whether the rest is UTF-8 text or resource bytes (UTF-16LE after two
// bytes); the rest is the manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/data.h"
#include "config/file_name.h"
#include "config/product_manifest.h"
#include "foundation/strings.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class FuzzEnvironment : public ManifestEnvironment {
 public:
  FuzzEnvironment(std::wstring language, bool folderExists) : language_(std::move(language)), exists_(folderExists) {}
  std::wstring LanguageOverride() override { return std::wstring(); }
  std::wstring UserLanguageId() override { return language_; }
  std::wstring CommonAppDataFolder() override { return L"C:\\ProgramData"; }
  bool CreateFolder(const std::wstring&) override { return exists_; }
  std::wstring TempFolder() override { return L"C:\\Temp\\"; }

 private:
  std::wstring language_;
  bool exists_;
};

const wchar_t* const kLanguages[] = {L"0409", L"0809", L"0407", L"0807", L"0c0a", L"0401", L"", L"0416",
                                     L"0411", L"0804", L"1004", L"041f", L"0C0A", L"0413", L"0814", L"540a"};

bool PlainOrEmpty(const std::wstring& name) { return name.empty() || IsSafeFileName(name); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::wstring text =
      (mode & 2) ? DecodeManifestResource(data + 1, size - 1)
                 : Basalt::Utf8ToWide(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  FuzzEnvironment environment(kLanguages[(mode >> 2) & 15], (mode & 1) != 0);
  ProductManifest manifest(environment);
  const bool loaded = manifest.Load(text);
  if (loaded) {
    Check(!manifest.GetSetting(L"DestPath").empty());
    Check(PlainOrEmpty(manifest.GetSetting(L"InstallerExe")));
    Check(PlainOrEmpty(manifest.GetSetting(L"InstallHandlerDLL")));
  }
  for (const wchar_t* type : {L"installer", L"installhandler", L""}) {
    if (const ManifestFileList* list = manifest.FindFileList(type)) {
      for (const ManifestFile& file : list->files) {
        Check(file.ranges.size() <= static_cast<size_t>(kMaxManifestRanges));
        Check(file.ranges.empty() || file.ranges.back().length == kRangeToEnd);
      }
    }
  }
  // The update check's rewrite with an address taken from the text itself.
  const std::wstring uri = manifest.GetSetting(L"SmartUpdateURI");
  if (manifest.ApplyRewrite(kRewriteInstallerUri, L"URI", uri)) {
    Check(PlainOrEmpty(manifest.GetSetting(L"InstallerExe")));
  }
  DataImpl copy;
  manifest.CopySettingsTo(copy);
  Check(copy.values() == manifest.Settings());
  return 0;
}
