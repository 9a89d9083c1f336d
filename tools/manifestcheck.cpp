/*
 * Checks a vendor's product and language manifests. Each file is first read into the exact text
 * the stub will see and checked as XML, then loaded through the product's own loaders, then given
 * further checks, and every finding is collected with its file line. For the product manifest,
 * ProductChecks maps each setting to the element it was last written from, so a problem points at
 * the right line; Run then calls each group of checks in turn against one shared Problems list.
 * The resource bytes are returned only when no problem was found.
 */
#include "tools/manifestcheck.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "config/download_address.h"
#include "config/file_name.h"
#include "config/language.h"
#include "config/manifest_rule.h"
#include "config/manifest_values.h"
#include "config/product_manifest.h"
#include "config/xml.h"
#include "downloadmanager/jobrules.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/trace.h"
#include "tools/manifesttext.h"

namespace {

using namespace manifest_text;

// --- The product manifest -------------------------------------------------

bool IsDottedVersion(const std::wstring& text) {
  if (text.empty() || text.front() == L'.' || text.back() == L'.' || text.find(L"..") != std::wstring::npos) {
    return false;
  }
  return text.find_first_not_of(L"0123456789.") == std::wstring::npos;
}

// Surrounding whitespace is ignored, and at most nine digits are allowed, so the value always fits
// an int32: "  42\n" passes, while "-1" and "1234567890" fail.
bool IsWholeNumber(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t\r\n");
  const size_t last = text.find_last_not_of(L" \t\r\n");
  // All-whitespace or empty text returns here, before substr could be handed npos.
  if (first == std::wstring::npos) return false;
  const std::wstring digits = text.substr(first, last - first + 1);
  return digits.size() <= 9 && digits.find_first_not_of(L"0123456789") == std::wstring::npos;
}

// Holds references to the manifest, options and problem list, so each of them must outlive the
// object.
class ProductChecks {
 public:
  ProductChecks(const std::wstring& stubText, ProductManifest& manifest, const ProductCheckOptions& options,
                Problems& problems)
      : manifest_(manifest),
        lines_(stubText, stubText.find(L'\n'), manifest),
        options_(options),
        problems_(problems) {
    // The element each setting was last written from, in the loader's order.
    for (const wchar_t* container : {L"ProductRelease", L"ProductData"}) {
      // A setting found both in a group and directly under the root ends up pointing at the root
      // element, because that loop runs last and overwrites the entry.
      for (const XmlNode* group : manifest.ChildrenNamed(container)) {
        for (const XmlNode* item : group->Children()) sources_[item->name] = item;
      }
    }
    for (const XmlNode* item : manifest.Children()) sources_[item->name] = item;
  }

  // The root's line, for problems tied to no element.
  int RootLine() const { return Line(nullptr); }

  // No step stops the others, so a single pass reports every finding.
  void Run() {
    Release();
    Identity();
    Installer();
    InstallHandler();
    Numbers();
    Rules();
    Trust();
  }

 private:
  int Line(const XmlNode* node) const { return lines_.LineOf(node); }
  // The line of the element a setting came from; else of the first
  // `container`, else of the root.
  int SettingLine(const std::wstring& key, const wchar_t* container = nullptr) const {
    // For example, a missing ReleaseType is reported at the first ProductRelease element, or at
    // the root when there is none.
    const auto it = sources_.find(key);
    if (it != sources_.end()) return Line(it->second);
    return Line(container ? manifest_.FindChild(container) : nullptr);
  }
  // Presence means an element of that name exists, so an empty element still counts as present.
  bool Has(const wchar_t* key) const { return sources_.count(key) != 0; }
  std::wstring Value(const wchar_t* key) const { return manifest_.GetSetting(key); }
  void Add(int line, const std::wstring& text) { problems_.Add(line, text); }

  // Only checks a setting that is present; absence is reported elsewhere or allowed.
  void RequireAddress(const wchar_t* key) {
    if (Has(key) && !IsDownloadAddress(Value(key))) {
      Add(SettingLine(key), Basalt::FormatW(L"%s \"%s\" is not a plain http:// or https:// address", key,
                                            Value(key).c_str()));
    }
  }

  // The download address of a File entry and the file name taken from it.
  void CheckFileAddress(const XmlNode& file, const wchar_t* what) {
    const XmlNode* uriNode = file.FindChild(L"URI");
    // Falls back to the File element's own line when it has no URI child.
    const int line = Line(uriNode ? uriNode : &file);
    const std::wstring uri = uriNode ? uriNode->value : std::wstring();
    if (uri.empty()) {
      Add(line, Basalt::FormatW(L"the %s has no URI", what));
      // Without a URI there is no file name to check.
      return;
    }
    // The address and the file-name problems can both be added for the same URI.
    if (!IsDownloadAddress(uri)) {
      Add(line, Basalt::FormatW(L"the %s's URI \"%s\" is not a plain http:// or https:// address", what, uri.c_str()));
    }
    const std::wstring name = FileNameFromUri(uri);
    if (!IsSafeFileName(name)) {
      Add(line, Basalt::FormatW(L"the %s's file name \"%s\" (the URI after its last \"/\") is not a plain file name",
                                what, name.c_str()));
    }
  }

  void Release() {
    for (const wchar_t* key : {L"ReleaseType", L"PartnerId", L"PingModuleEntries"}) {
      if (!Has(key)) Add(SettingLine(key, L"ProductRelease"), Basalt::FormatW(L"%s is missing", key));
    }
    const std::wstring type = Value(L"ReleaseType");
    // The comparison is case-sensitive, so "retail" is rejected.
    if (Has(L"ReleaseType") && type != L"Retail" && type != L"Online" && type != L"Upgrade") {
      Add(SettingLine(L"ReleaseType"),
          Basalt::FormatW(L"ReleaseType \"%s\" must be Retail, Online or Upgrade (exactly so)", type.c_str()));
    }
    if (type == L"Retail") {
      if (!Has(L"RetailCDInstallerExe")) {
        // The absent setting has no line of its own, so the problem is placed at ReleaseType.
        Add(SettingLine(L"ReleaseType"), L"a Retail build needs RetailCDInstallerExe, the installer beside the stub");
      } else if (!IsSafeFileName(Value(L"RetailCDInstallerExe"))) {
        Add(SettingLine(L"RetailCDInstallerExe"),
            Basalt::FormatW(L"RetailCDInstallerExe \"%s\" is not a plain file name",
                            Value(L"RetailCDInstallerExe").c_str()));
      }
    }
    RequireAddress(L"PingModuleEntries");
    RequireAddress(L"SmartUpdateURI");
  }

  void Identity() {
    for (const wchar_t* key : {L"Name", L"Id", L"MajorRevision", L"Revision"}) {
      if (!Has(key)) Add(SettingLine(key, L"ProductData"), Basalt::FormatW(L"%s is missing", key));
    }
    // The product folder is named after Name and MajorRevision, and the
    // desktop copy and the Run-key entry after Name.
    const std::wstring name = Value(L"Name");
    // The combined folder name is checked only when Name alone passes, so one bad Name is not
    // reported twice.
    if (Has(L"Name") && !IsSafeFileName(name)) {
      Add(SettingLine(L"Name"), Basalt::FormatW(L"Name \"%s\" cannot serve as a folder or file name", name.c_str()));
    } else if (Has(L"Name") && Has(L"MajorRevision") && !IsSafeFileName(name + Value(L"MajorRevision"))) {
      Add(SettingLine(L"MajorRevision"),
          Basalt::FormatW(L"Name and MajorRevision make the folder name \"%s\", which is not a plain folder name",
                          (name + Value(L"MajorRevision")).c_str()));
    }
    // Each file list is downloaded as the job "Name_Revision_type", which
    // the download manager refuses past its length: every user's run would
    // end in the corrupt-setup box.
    if (Has(L"Name") && Has(L"Revision")) {
      for (const XmlNode* list : manifest_.ChildrenNamed(L"FileList")) {
        const std::wstring* type = list->AttributeValue(L"type");
        // Name "Acme", Revision "3.0" and type "installer" give "Acme_3.0_installer"; a list with
        // no type attribute leaves a trailing "_".
        const std::wstring job = name + L"_" + Value(L"Revision") + L"_" + (type ? *type : std::wstring());
        if (job.size() > kMaxJobNameLength) {
          Add(SettingLine(L"Name"),
              Basalt::FormatW(L"Name and Revision make the download job's name \"%s\" of %u characters; "
                              L"at most %u are taken",
                              job.c_str(), static_cast<unsigned>(job.size()), static_cast<unsigned>(kMaxJobNameLength)));
          // One report is enough, even when several lists are too long.
          break;
        }
      }
    }
    for (const wchar_t* key : {L"Revision", L"MinReleaseForSU"}) {
      const std::wstring version = Value(key);
      // An empty MinReleaseForSU is allowed; an empty Revision fails IsDottedVersion.
      const bool optional = std::wstring(key) == L"MinReleaseForSU";
      if (Has(key) && !(optional && version.empty()) && !IsDottedVersion(version)) {
        Add(SettingLine(key),
            Basalt::FormatW(L"%s \"%s\" is not a version of numbers and dots such as 3.0.0.100", key, version.c_str()));
      }
    }
  }

  const XmlNode* FileListElement(const wchar_t* type) const {
    for (const XmlNode* list : manifest_.ChildrenNamed(L"FileList")) {
      const std::wstring* listType = list->AttributeValue(L"type");
      // A missing type attribute compares as the empty string.
      if ((listType ? *listType : std::wstring()) == type) return list;
    }
    return nullptr;
  }

  static std::vector<const XmlNode*> FilesOfType(const XmlNode& list, const wchar_t* type) {
    std::vector<const XmlNode*> files;
    for (const XmlNode* file : list.Children()) {
      const std::wstring* fileType = file->AttributeValue(L"type");
      // Only element children with an exact-case type match; other nodes are skipped.
      if (file->kind == XmlNodeKind::Element && fileType && *fileType == type) files.push_back(file);
    }
    return files;
  }

  void Installer() {
    const XmlNode* list = FileListElement(L"installer");
    if (!list) {
      Add(Line(nullptr), L"there is no FileList of type \"installer\"");
      return;
    }
    const std::vector<const XmlNode*> exes = FilesOfType(*list, L"exe");
    if (exes.empty()) {
      Add(Line(list), L"the installer's FileList has no File of type \"exe\"");
      return;
    }
    if (exes.size() > 1) {
      // Only the second exe is flagged, and only the first one gets its address checked.
      Add(Line(exes[1]), L"a second File of type \"exe\": the installer's FileList must hold exactly one");
    }
    CheckFileAddress(*exes[0], L"installer");
  }

  void InstallHandler() {
    // The install handler list is optional; when it is present, each dll's address is checked.
    if (const XmlNode* list = FileListElement(L"installhandler")) {
      for (const XmlNode* dll : FilesOfType(*list, L"dll")) CheckFileAddress(*dll, L"install handler");
    }
  }

  void Numbers() {
    for (const wchar_t* key : {L"MinMajorOSVersion", L"MinMinorOSVersion", L"MinOSServicePack", L"FailCondition"}) {
      // These settings are looked up with FindChild rather than through sources_.
      const XmlNode* node = manifest_.FindChild(key);
      if (node && !IsWholeNumber(node->value)) {
        Add(Line(node), Basalt::FormatW(L"%s \"%s\" is not a whole number", key, node->value.c_str()));
      }
    }
    const XmlNode* fail = manifest_.FindChild(L"FailCondition");
    // A missing FailCondition counts as zero; a value that is not a number has already been
    // reported above.
    const int32_t condition = fail ? ReadDecimal(fail->value) : 0;
    if (condition != 0 && !options_.allowFailCondition) {
      Add(Line(fail), Basalt::FormatW(L"FailCondition %d makes the stub fail on purpose: remove it, or pass "
                                      L"--allow-fail-condition for a test build",
                                      condition));
    }
  }

  void Rules() {
    for (const XmlNode* element : manifest_.ChildrenNamed(L"ManifestRule")) {
      const std::unique_ptr<ManifestRule> rule = ManifestRule::CreateRule(*element);
      // The problem text names a missing Trigger as the reason CreateRule returns null.
      if (!rule) {
        Add(Line(element), L"this ManifestRule has no Trigger, so the stub skips it");
        continue;
      }
      const XmlNode* filter = element->FindChild(L"RuleFilter");
      // Problems go to the RuleFilter's line, or to the rule element's own line when it has none.
      const int line = Line(filter ? filter : element);
      // What the rule writes where it fires, as the loader expands it.
      const std::wstring value = ExpandRewritePattern(rule->filter, manifest_.GetSetting(rule->target));
      // Only the first failing test for a URI is reported, and the continue skips the target
      // checks below.
      if (rule->target == L"URI") {
        const std::wstring& uri = value;
        if (uri.empty()) {
          Add(line, L"this rule's RuleFilter is empty: where it fires the installer would have no file name");
        } else if (!IsDownloadAddress(uri)) {
          Add(line, Basalt::FormatW(L"RuleFilter \"%s\" is not a plain http:// or https:// address", uri.c_str()));
        } else if (!IsSafeFileName(FileNameFromUri(uri))) {
          Add(line, Basalt::FormatW(L"RuleFilter \"%s\" does not end in a plain file name", uri.c_str()));
        }
        continue;
      }
      if ((rule->target == L"PingModuleEntries" || rule->target == L"SmartUpdateURI") && !IsDownloadAddress(value)) {
        Add(line, Basalt::FormatW(L"this rule makes %s \"%s\", which is not a plain http:// or https:// address",
                                  rule->target.c_str(), value.c_str()));
      }
      if ((rule->target == L"InstallerExe" || rule->target == L"InstallHandlerDLL" ||
           rule->target == L"RetailCDInstallerExe") &&
          !IsSafeFileName(value)) {
        Add(line, Basalt::FormatW(L"this rule makes %s \"%s\", which is not a plain file name", rule->target.c_str(),
                                  value.c_str()));
      }
    }
  }

  // A pin that cannot be read makes the stub refuse every file.
  void Trust() {
    // Nothing is checked unless the pins are broken; the steps after this try the likeliest causes
    // in order and report only the first one found, falling back to a general description.
    if (!ReadTrustPins(manifest_).broken) return;
    const std::vector<XmlNode*> trust = manifest_.ChildrenNamed(L"Trust");
    const std::vector<XmlNode*> older = manifest_.ChildrenNamed(L"InstallerSHA256");
    const wchar_t* const refused = L": the stub would refuse every installer";
    if (trust.size() > 1) return Add(Line(trust[1]), std::wstring(L"a second Trust element") + refused);
    if (older.size() > 1) return Add(Line(older[1]), std::wstring(L"a second InstallerSHA256 element") + refused);
    std::wstring olderHash;
    if (!older.empty()) {
      olderHash = Basalt::ToLowerAscii(older[0]->value);
      // Trimming whitespace that fills the whole value empties it, because the second erase then
      // starts at zero.
      olderHash.erase(0, olderHash.find_first_not_of(L" \t\r\n"));
      olderHash.erase(olderHash.find_last_not_of(L" \t\r\n") + 1);
      if (olderHash.size() != 64 || olderHash.find_first_not_of(L"0123456789abcdef") != std::wstring::npos) {
        return Add(Line(older[0]), L"InstallerSHA256 is not 64 hexadecimal digits" + std::wstring(refused));
      }
    }
    const XmlNode* installer = trust.empty() ? nullptr : trust[0]->FindChild(L"Installer");
    const std::wstring* pinned = installer ? installer->AttributeValue(L"sha256") : nullptr;
    // Both hashes are compared in lower case, so a pin in upper case still matches.
    if (!older.empty() && pinned && Basalt::ToLowerAscii(*pinned) != olderHash) {
      return Add(Line(older[0]), L"InstallerSHA256 differs from the Trust element's Installer pin" +
                                     std::wstring(refused));
    }
    Add(Line(trust.empty() ? nullptr : trust[0]),
        L"the Trust element cannot be read" + std::wstring(refused) +
            L". It holds at most one Installer and one InstallHandler, each with sha256 (64 hexadecimal digits) "
            L"and size (a decimal number of bytes), one or more Signer with thumbprint (64 hexadecimal digits) and "
            L"subject, and nothing else");
  }

  ProductManifest& manifest_;
  ElementLines lines_;
  const ProductCheckOptions& options_;
  Problems& problems_;
  std::map<std::wstring, const XmlNode*> sources_;
};

}  // namespace

const std::vector<int>& ShownStringIds() {
  // Built once, on the first call, as 128 through 171 without 142, 151 and 153: 41 ids. The vector
  // is never freed, so the reference stays valid for the whole run.
  static const std::vector<int>* ids = [] {
    auto* list = new std::vector<int>();
    for (int id = 128; id <= 171; ++id) {
      if (id != 142 && id != 151 && id != 153) list->push_back(id);
    }
    return list;
  }();
  return *ids;
}

CheckedManifest CheckProductManifest(const std::string& utf8, const ProductCheckOptions& options) {
  CheckedManifest result;
  Problems problems;
  std::wstring stubText;
  std::string resource;
  // The XML check runs only after the file could be read. When either step fails, nothing is
  // loaded and the result holds only problems.
  if (ReadManifestFile(utf8, true, stubText, resource, problems) && CheckXml(stubText, problems)) {
    VendorMachine machine(kEnglishLanguageId);
    ProductManifest manifest(machine);
    LoaderMessages messages;
    const bool loaded = manifest.Load(stubText);
    // Taken straight after Load, so it holds what the loader said about this manifest.
    const std::wstring refusal = messages.TakeText();
    // The checks run even when the load failed, so the vendor gets specific problems rather than
    // only the loader's refusal.
    ProductChecks checks(stubText, manifest, options, problems);
    checks.Run();
    // The checks above cover every refusal the loader knows; this is the
    // loader's word should it learn another.
    if (!loaded && problems.empty()) problems.Add(checks.RootLine(), L"the stub refuses this manifest: " + refusal);
    // These fields are filled in even when there are problems.
    result.trust = ReadTrustPins(manifest);
    result.productName = manifest.GetSetting(L"Name");
    result.revision = manifest.GetSetting(L"Revision");
  }
  result.problems = problems.Sorted();
  // An empty resource tells the caller there is nothing to stamp.
  if (result.problems.empty()) result.resource = resource;
  return result;
}

CheckedManifest CheckLanguageManifest(const std::string& utf8) {
  CheckedManifest result;
  Problems problems;
  std::wstring stubText;
  std::string resource;
  if (ReadManifestFile(utf8, false, stubText, resource, problems) && CheckXml(stubText, problems)) {
    LanguageManifest manifest;
    std::wstring english = kEnglishLanguageId;
    LoaderMessages messages;
    const bool loaded = manifest.Load(stubText, english);
    const std::wstring refusal = messages.TakeText();
    const ElementLines lines(stubText, stubText.find(L'\n'), manifest);

    std::map<std::wstring, int> seen;  // language id -> its line
    const std::vector<XmlNode*> languages = manifest.ChildrenNamed(L"Language");
    if (languages.empty()) problems.Add(lines.LineOf(nullptr), L"there is no Language element");
    for (const XmlNode* language : languages) {
      const int line = lines.LineOf(language);
      const std::wstring* id = language->AttributeValue(L"Id");
      if (!id) {
        problems.Add(line, L"this Language has no Id");
        continue;
      }
      // "0409" passes; "0x409" and "040A" fail.
      const bool windowsForm = id->size() == 4 && id->find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
      if (!windowsForm) {
        problems.Add(line, L"Language Id \"" + *id +
                               L"\" is not four lower-case hexadecimal digits, as Windows names a language");
      }
      const auto first = seen.find(*id);
      // A later duplicate is reported and skipped, strings and all.
      if (first != seen.end()) {
        problems.Add(line, Basalt::FormatW(L"Language %s appears again (first on line %d); the stub reads only the "
                                           L"first",
                                           id->c_str(), first->second));
        continue;
      }
      // The id is recorded even when it is not in Windows form, so it still counts for duplicates
      // and for the English check.
      seen[*id] = line;
      std::set<int> ids;
      for (const XmlNode* string : language->ChildrenNamed(L"String")) {
        const std::wstring* stringId = string->AttributeValue(L"Id");
        if (!stringId || !IsWholeNumber(*stringId)) {
          problems.Add(lines.LineOf(string), L"this String has no numeric Id");
          continue;
        }
        // The set drops repeated ids, so a duplicated String is not reported as anything.
        ids.insert(ReadDecimal(*stringId));
      }
      std::wstring missing;
      for (int shown : ShownStringIds()) {
        // Missing ids are listed in ascending order, for example "130, 131".
        if (!ids.count(shown)) missing += (missing.empty() ? L"" : L", ") + std::to_wstring(shown);
      }
      if (!missing.empty()) problems.Add(line, L"Language " + *id + L" lacks the strings " + missing);
    }
    // Skipped when there are no languages at all, which has already been reported.
    if (!languages.empty() && !seen.count(kEnglishLanguageId)) {
      problems.Add(lines.LineOf(nullptr),
                   L"there is no English Language (Id \"0409\"), which every other language falls back to");
    }
    // This is reached only when the loader refuses and every check above passed, so the loader's
    // own words are shown.
    if (!loaded && problems.empty()) {
      problems.Add(lines.LineOf(nullptr), L"the stub cannot read this language manifest: " + refusal);
    }
  }
  result.problems = problems.Sorted();
  if (result.problems.empty()) result.resource = resource;
  return result;
}
