// The embedded product manifest: what the stub installs, from where, and the
// settings every other part of the program reads by key.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/data.h"
#include "config/language.h"
#include "config/manifest_values.h"
#include "config/xml.h"

// One predefined byte range of a file.
struct ManifestRange {
  uint64_t start = 0;
  uint64_t length = 0;  // kRangeToEnd: up to the end of the file
};
constexpr uint64_t kRangeToEnd = ~uint64_t{0};
// The download engine tracks a file's ranges in a 32-bit mask, so a manifest
// asking for more gets none.
constexpr int32_t kMaxManifestRanges = 32;

// One File element of a FileList.
struct ManifestFile {
  std::wstring type;         // "exe", "dll"
  std::wstring id;           // description
  std::wstring uri;          // download location
  std::wstring commandLine;  // the Commandline options joined by single spaces
  int32_t rangeCount = 0;
  std::vector<ManifestRange> ranges;

  static ManifestFile FromElement(const XmlNode& element);
};

struct ManifestFileList {
  std::vector<ManifestFile> files;

  // Sets the uri of the first "exe" entry; an empty uri changes nothing.
  void SetInstallerUri(const std::wstring& uri);
};

// What the manifest needs from the machine. The Windows one reads the
// registry and the locale and creates folders; tests give their own.
class ManifestEnvironment {
 public:
  virtual ~ManifestEnvironment() = default;
  // "LangId" under the product's machine key; empty when absent.
  virtual std::wstring LanguageOverride() = 0;
  // The user default locale's language id; empty when the system cannot tell.
  virtual std::wstring UserLanguageId() = 0;
  // The folder for data shared by all users of the machine.
  virtual std::wstring CommonAppDataFolder() = 0;
  // Creates `path` with all missing parents and returns whether it exists
  // afterwards. Throws Basalt::BaseException when the creation fails.
  virtual bool CreateFolder(const std::wstring& path) = 0;
  // The user's temporary folder, ending in a backslash.
  virtual std::wstring TempFolder() = 0;
};

// The running program's environment (a stand-in that touches nothing on the
// native build).
ManifestEnvironment& PlatformManifestEnvironment();

// The kinds of ApplyRewrite.
enum ManifestRewriteKind : int {
  kRewriteSetting = 0,
  kRewriteInstallerUri = 1,
};

// Created and loaded once on the main thread during start-up; afterwards its
// settings are only read, from several threads.
class ProductManifest : public XmlNode {
 public:
  // Chooses the user's language ("LANGID", "LANG", "MAPPEDLANGID").
  explicit ProductManifest(ManifestEnvironment& environment = PlatformManifestEnvironment());
  ~ProductManifest() override;

  // Parses and validates the manifest text, creates the product folder and
  // applies the manifest's rules. False when the run cannot go on. Throws
  // Basalt::BaseException when the product folder cannot be created.
  bool Load(const std::wstring& text);

  // The program's own resource `name` of type 24 as text: its bytes read as
  // UTF-16LE after the first two (the byte-order mark). Empty when there is
  // no such resource (always on the native build).
  static std::wstring LoadManifestResource(const wchar_t* name);

  // The file list of that type ("installer", "installhandler"), built on the
  // first request; null when the manifest has none.
  ManifestFileList* FindFileList(const std::wstring& type);

  // Settings: exact, case-sensitive keys.
  std::wstring GetSetting(const std::wstring& key) const;  // empty when absent
  void SetSetting(const std::wstring& key, const std::wstring& value);
  bool HasSetting(const std::wstring& key) const;
  int32_t GetIntSetting(const std::wstring& key) const;  // -1 when absent
  void CopySettingsTo(IData& data) const;
  const std::map<std::wstring, std::wstring>& Settings() const { return settings_; }
  const std::map<std::wstring, int32_t>& IntSettings() const { return intSettings_; }

  // The rewrite rules perform: kind 0 sets the setting `target`, kind 1 the
  // installer's download address, each to `pattern` with "%s" standing for
  // the target's current value; kinds 2 and 3 do nothing. False for any
  // other kind, and for an address whose file name is not a plain file name
  // (refused, nothing changes).
  bool ApplyRewrite(int kind, const std::wstring& target, const std::wstring& pattern);

  const LanguageTypeTable& LanguageTypes() const { return languageTypes_; }
  const DefaultLanguageTable& DefaultLanguageIds() const { return defaultLanguageIds_; }

 private:
  void DetectLanguage();
  void CreateProductFolder();
  bool CheckRelease();
  bool CheckIdentity();
  bool CheckInstaller();
  void ReadInstallHandler();
  void ApplyRules();

  ManifestEnvironment& environment_;
  std::map<std::wstring, std::wstring> settings_;
  std::map<std::wstring, int32_t> intSettings_;
  LanguageTypeTable languageTypes_;
  DefaultLanguageTable defaultLanguageIds_;
  std::map<std::wstring, std::unique_ptr<ManifestFileList>> fileLists_;
};

// A resource's bytes as text: the first two bytes (the byte-order mark) are
// dropped and the rest read as UTF-16LE; an odd last byte is ignored.
std::wstring DecodeManifestResource(const void* data, size_t size);

// `pattern` with its first "%s" replaced by `argument` and "%%" by "%";
// anything else, other "%" sequences included, is copied as it stands (the
// pattern can be a download address with percent-escapes).
std::wstring ExpandRewritePattern(const std::wstring& pattern, const std::wstring& argument);
