/*
 * Loads the product manifest XML into a map of text settings and a parallel map of their decimal
 * values, then validates it and lets its rules rewrite it. The constructor sets the language
 * settings first. Load copies group and top-level elements into settings, creates the product
 * folder, sets the fail condition, runs the release, identity and installer checks in that order,
 * reads the install handler and applies each ManifestRule. File lists are built on first request
 * and cached until the next Load, and ApplyRewrite is where rules change the installer name or
 * address.
 */
#include "config/product_manifest.h"

#include "config/file_name.h"
#include "config/manifest_rule.h"
#include "foundation/productpaths.h"
#include "foundation/trace.h"

namespace {

const wchar_t* const kInstallerExe = L"InstallerExe";
const wchar_t* const kInstallHandlerDll = L"InstallHandlerDLL";

}  // namespace

// Fewer than two bytes yields empty text, and exactly two leave no code units to read.
std::wstring DecodeManifestResource(const void* data, size_t size) {
  std::wstring text;
  if (!data || size < 2) return text;
  const unsigned char* bytes = static_cast<const unsigned char*>(data) + 2;
  const size_t units = (size - 2) / 2;
  text.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    const char32_t unit = static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    // Where wchar_t is 32 bits wide a surrogate pair becomes one character.
    if (sizeof(wchar_t) > 2 && unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t low = static_cast<char32_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a
        // high surrogate without a low one is kept as a lone unit.
        text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    text.push_back(static_cast<wchar_t>(unit));
  }
  return text;
}

std::wstring ExpandRewritePattern(const std::wstring& pattern, const std::wstring& argument) {
  std::wstring out;
  out.reserve(pattern.size() + argument.size());
  bool used = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A "%" as the last character has nothing to pair with and is copied, so "end%" stays "end%".
    if (pattern[i] == L'%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == L'%') {
        out.push_back(L'%');
        ++i;
        continue;
      }
      // Only the first %s is replaced and later ones are copied literally, so "%s%s" with "100"
      // gives "100%s".
      if (pattern[i + 1] == L's' && !used) {
        out += argument;
        used = true;
        ++i;
        continue;
      }
    }
    out.push_back(pattern[i]);
  }
  return out;
}

ManifestFile ManifestFile::FromElement(const XmlNode& element) {
  ManifestFile file;
  if (const std::wstring* type = element.AttributeValue(L"type")) file.type = *type;
  if (const std::wstring* id = element.ChildValue(L"Id")) file.id = *id;
  if (const std::wstring* uri = element.ChildValue(L"URI")) file.uri = *uri;
  if (const XmlNode* options = element.FindChild(L"Commandline")) {
    for (const XmlNode* option : options->Children()) {
      if (!file.commandLine.empty()) file.commandLine += L' ';
      file.commandLine += option->value;
    }
  }
  if (const std::wstring* count = element.ChildValue(L"RangeCount")) file.rangeCount = ReadDecimal(*count);
  const std::wstring* range = element.ChildValue(L"Range");
  // Ranges are built only with a positive count and a non-empty Range size; otherwise the list
  // stays empty.
  if (file.rangeCount >= 1 && range && !range->empty()) {
    // An over-large count keeps its rangeCount but gets no ranges.
    if (file.rangeCount > kMaxManifestRanges) {
      Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s %d is more than %d, the file has no predefined ranges\n",
            L"RangeCount", file.rangeCount, kMaxManifestRanges);
      return file;
    }
    const int64_t size = ReadDecimal(*range);  // widened with its sign
    // The Range size is split evenly: for size 100 and count 3 the part is 33, giving {0,33},
    // {33,33} and {66, to end}, so the last range takes the remainder.
    const uint64_t part = static_cast<uint64_t>(size) / static_cast<uint64_t>(file.rangeCount);
    uint64_t start = 0;
    for (int32_t i = 0; i < file.rangeCount; ++i) {
      const bool last = i + 1 == file.rangeCount;
      file.ranges.push_back(ManifestRange{start, last ? kRangeToEnd : part});
      start += part;
    }
  }
  return file;
}

// Only the first "exe" entry changes; a list without one is left as it is.
void ManifestFileList::SetInstallerUri(const std::wstring& uri) {
  if (uri.empty()) return;
  for (ManifestFile& file : files) {
    if (file.type == L"exe") {
      file.uri = uri;
      return;
    }
  }
}

ProductManifest::ProductManifest(ManifestEnvironment& environment)
    : environment_(environment),
      languageTypes_(BuildLanguageTypes()),
      defaultLanguageIds_(BuildDefaultLanguageIds()) {
  // The language settings exist before Load, so rules can test LANG.
  DetectLanguage();
}

ProductManifest::~ProductManifest() = default;

void ProductManifest::DetectLanguage() {
  const LanguageChoice choice = ChooseLanguage(environment_.LanguageOverride(), environment_.UserLanguageId(),
                                               languageTypes_, defaultLanguageIds_);
  SetSetting(L"LANGID", choice.langId);
  SetSetting(L"MAPPEDLANGID", choice.mappedLangId);
  SetSetting(L"LANG", choice.langType);
}

std::wstring ProductManifest::GetSetting(const std::wstring& key) const {
  const auto it = settings_.find(key);
  return it != settings_.end() ? it->second : std::wstring();
}

void ProductManifest::SetSetting(const std::wstring& key, const std::wstring& value) { settings_[key] = value; }

bool ProductManifest::HasSetting(const std::wstring& key) const { return settings_.count(key) != 0; }

int32_t ProductManifest::GetIntSetting(const std::wstring& key) const {
  const auto it = intSettings_.find(key);
  // An absent key gives -1; a present key whose text is not a number gives 0 through ReadDecimal.
  return it != intSettings_.end() ? it->second : -1;
}

void ProductManifest::CopySettingsTo(IData& data) const {
  for (const auto& entry : settings_) data.SetValue(entry.first.c_str(), entry.second.c_str());
}

bool ProductManifest::Load(const std::wstring& text) {
  Trace(TRACE_DEBUG, L"ProductManifest::Load()");
  // Drops file lists cached by an earlier Load, so they are rebuilt from the new text.
  fileLists_.clear();
  // The first line is the XML declaration.
  const size_t lineFeed = text.find(L'\n');
  // The kept part starts at the line feed itself, and text with no line feed is parsed whole.
  const std::wstring body = lineFeed == std::wstring::npos ? text : text.substr(lineFeed);
  if (!Parse(body.c_str())) {
    Trace(TRACE_ERROR, L"Error: Failed to Parse Manifest\n");
    return false;
  }

  // Children of every ProductRelease and ProductData group become settings, and a later group's
  // value replaces an earlier one with the same name.
  for (const wchar_t* container : {L"ProductRelease", L"ProductData"}) {
    for (const XmlNode* group : ChildrenNamed(container)) {
      for (const XmlNode* item : group->Children()) SetSetting(item->name, item->value);
    }
  }
  // Runs after the groups are read because the folder name is built from Name and MajorRevision;
  // an exception from CreateFolder propagates out of Load.
  CreateProductFolder();
  // Top-level elements come last, so one that shares a name with a group child or with DestPath
  // replaces it; each one also stores its decimal value.
  for (const XmlNode* item : Children()) {
    SetSetting(item->name, item->value);
    intSettings_[item->name] = ReadDecimal(item->value);
  }
  const std::wstring* failCondition = ChildValue(L"FailCondition");
  // Set before the checks, so even a load that fails leaves this fail condition in force; with no
  // FailCondition element it resets to 0.
  SetFailCondition(failCondition ? ReadDecimal(*failCondition) : 0);

  // Short-circuits: a failed release check skips the later checks and their error traces.
  if (!CheckRelease() || !CheckIdentity() || !CheckInstaller()) return false;
  ReadInstallHandler();
  // Rules run last so they see the installer name that CheckInstaller set and the settings read
  // above.
  ApplyRules();
  Trace(TRACE_DEBUG, L"ProductManifest::Load() - End");
  return true;
}

void ProductManifest::CreateProductFolder() {
  const std::wstring folder = Basalt::DownloadManagerFolderIn(environment_.CommonAppDataFolder()) +
                             GetSetting(L"Name") + GetSetting(L"MajorRevision");
  if (environment_.CreateFolder(folder)) {
    SetSetting(L"DestPath", Basalt::WithBackslash(folder));
  } else {
    Trace(TRACE_ERROR, L"Error: Could not create directory %s\n", folder.c_str());
    SetSetting(L"DestPath", environment_.TempFolder());
  }
}

bool ProductManifest::CheckRelease() {
  const std::wstring type = GetSetting(L"ReleaseType");
  if (!HasSetting(L"ReleaseType") || !HasSetting(L"PartnerId") || !HasSetting(L"PingModuleEntries") ||
      (type != L"Retail" && type != L"Online" && type != L"Upgrade")) {
    Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s,%s and %s must exist\n", L"ReleaseType", L"PartnerId",
          L"PingModuleEntries");
    Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s must be set to %s, %s or %s\n", L"ReleaseType", L"Retail",
          L"Online", L"Upgrade");
    return false;
  }
  if (type == L"Retail" && !HasSetting(L"RetailCDInstallerExe")) {
    Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s must exist for a Retail Build\n", L"RetailCDInstallerExe");
    return false;
  }
  // The installer on the disc is run from the stub's folder, so its name
  // must stay there, as the downloaded installer's must stay in its own.
  const std::wstring discInstaller = GetSetting(L"RetailCDInstallerExe");
  if (type == L"Retail" && !IsSafeFileName(discInstaller)) {
    Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s \"%s\" is not a plain file name\n", L"RetailCDInstallerExe",
          discInstaller.c_str());
    return false;
  }
  return true;
}

bool ProductManifest::CheckIdentity() {
  if (HasSetting(L"Name") && HasSetting(L"Id") && HasSetting(L"MajorRevision") && HasSetting(L"Revision")) {
    return true;
  }
  Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s, %s, %s and %s must exist\n", L"Name", L"Id",
        L"MajorRevision", L"Revision");
  return false;
}

bool ProductManifest::CheckInstaller() {
  // Only exe entries count: the first sets InstallerExe and Commandline, and a second clears the
  // name so the check below fails. Without an installer list, a top-level InstallerExe element
  // stands.
  if (const ManifestFileList* list = FindFileList(L"installer")) {
    bool first = true;
    for (const ManifestFile& file : list->files) {
      if (file.type != L"exe") continue;
      if (!first) {
        SetSetting(kInstallerExe, L"");
        break;
      }
      first = false;
      SetSetting(kInstallerExe, FileNameFromUri(file.uri));
      SetSetting(L"Commandline", file.commandLine);
    }
  }
  // The installer is written into the product folder and run from there, so
  // a name that could leave the folder counts as no name.
  const std::wstring exe = GetSetting(kInstallerExe);
  if (!exe.empty() && !IsSafeFileName(exe)) {
    Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s \"%s\" is not a plain file name\n", kInstallerExe,
          exe.c_str());
    SetSetting(kInstallerExe, L"");
  }
  if (GetSetting(kInstallerExe).empty()) {
    Trace(TRACE_ERROR,
          L"Error: Check the Manifest\n The executable file either does not exists or there is more than one "
          L"defined\n");
    return false;
  }
  return true;
}

void ProductManifest::ReadInstallHandler() {
  const ManifestFileList* list = FindFileList(L"installhandler");
  if (!list) return;
  // Each dll entry overwrites the setting, so the last one in the list wins.
  for (const ManifestFile& file : list->files) {
    if (file.type != L"dll") continue;
    std::wstring name = FileNameFromUri(file.uri);
    if (!name.empty() && !IsSafeFileName(name)) {
      Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s \"%s\" is not a plain file name\n", kInstallHandlerDll,
            name.c_str());
      name.clear();  // no library rather than one outside the product folder
    }
    SetSetting(kInstallHandlerDll, name);
  }
}

void ProductManifest::ApplyRules() {
  for (const XmlNode* element : ChildrenNamed(L"ManifestRule")) {
    if (std::unique_ptr<ManifestRule> rule = ManifestRule::CreateRule(*element)) rule->Apply(*this);
  }
}

// The returned pointer is owned by the cache and stays valid until the next Load clears it.
ManifestFileList* ProductManifest::FindFileList(const std::wstring& type) {
  const auto cached = fileLists_.find(type);
  if (cached != fileLists_.end()) return cached->second.get();
  for (const XmlNode* element : ChildrenNamed(L"FileList")) {
    const std::wstring* listType = element->AttributeValue(L"type");
    // A FileList without a type attribute matches only the empty type, and only the first matching
    // element is used.
    if ((listType ? *listType : std::wstring()) != type) continue;
    auto list = std::make_unique<ManifestFileList>();
    for (const XmlNode* file : element->Children()) list->files.push_back(ManifestFile::FromElement(*file));
    ManifestFileList* result = list.get();
    fileLists_[type] = std::move(list);
    return result;
  }
  return nullptr;
}

bool ProductManifest::ApplyRewrite(int kind, const std::wstring& target, const std::wstring& pattern) {
  switch (kind) {
    case kRewriteSetting: {
      // The target's current value is the %s argument, so "%s-9" over "100" gives "100-9"; an
      // absent target gives empty text.
      const std::wstring value = ExpandRewritePattern(pattern, GetSetting(target));
      // Empty names pass the check, which lets a rule clear InstallerExe or InstallHandlerDLL.
      if ((target == kInstallerExe || target == kInstallHandlerDll) && !value.empty() && !IsSafeFileName(value)) {
        Trace(TRACE_ERROR, L"Error: Rewrite of %s refused: \"%s\" is not a plain file name\n", target.c_str(),
              value.c_str());
        return false;
      }
      SetSetting(target, value);
      return true;
    }
    case kRewriteInstallerUri: {
      // The target is read as a setting, usually "URI"; unless the manifest has such a setting, %s
      // expands to empty text.
      const std::wstring uri = ExpandRewritePattern(pattern, GetSetting(target));
      // An empty address clears the installer name, leaves the download address untouched and
      // reports success.
      if (uri.empty()) {
        SetSetting(kInstallerExe, L"");
        return true;
      }
      const std::wstring name = FileNameFromUri(uri);
      // The name taken from the address must pass IsSafeFileName before either the list or the
      // setting changes.
      if (!IsSafeFileName(name)) {
        Trace(TRACE_ERROR, L"Error: Rewrite of the installer address refused: \"%s\" has no plain file name\n",
              uri.c_str());
        return false;
      }
      // Without an installer list, only InstallerExe changes.
      if (ManifestFileList* list = FindFileList(L"installer")) list->SetInstallerUri(uri);
      SetSetting(kInstallerExe, name);
      return true;
    }
    case 2:
    case 3:
      return true;
    default:
      return false;
  }
}
