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
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/trace.h"

namespace {

// --- Text ---------------------------------------------------------------

// The offset of the first byte that is not part of well-formed UTF-8
// (overlong forms, surrogates and values beyond U+10FFFF included), or npos.
size_t FirstInvalidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length;
    char32_t cp;
    char32_t least;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, cp = c & 0x07, least = 0x10000;
    } else {
      return i;
    }
    if (i + length > bytes.size()) return i;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += length;
  }
  return std::string::npos;
}

std::string Utf16Le(const std::wstring& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  auto unit = [&bytes](char32_t u) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (wchar_t c : text) {
    const char32_t cp = static_cast<char32_t>(c);
    if (sizeof(wchar_t) > 2 && cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp & 0xFFFF);
    }
  }
  return bytes;
}

template <typename Text>
int LineAt(const Text& text, size_t offset) {
  const size_t end = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

// White space as the XML reader skips it.
bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

bool StartsWithAt(const std::wstring& text, size_t at, const wchar_t* marker) {
  return text.compare(at, std::wstring(marker).size(), marker) == 0;
}

bool EndsTagName(wchar_t c) {
  return c == L' ' || c == L'/' || c == L'>' || c == L'\t' || c == L'\r' || c == L'\n';
}

// Where each element of a parsed tree starts in its text. The tree holds no
// positions, but its elements are the text's start tags in document order,
// so a walk of the tree finds each tag by its name from where the previous
// one stood.
class ElementLines {
 public:
  ElementLines(const std::wstring& text, size_t parseStart, const XmlNode& root) : text_(text) {
    size_t cursor = parseStart;
    Visit(root, cursor);
  }

  // The line of `node`'s start tag; the root's line when it was not found.
  int LineOf(const XmlNode* node) const {
    const auto it = offsets_.find(node);
    return LineAt(text_, it != offsets_.end() ? it->second : rootOffset_);
  }

 private:
  void Visit(const XmlNode& node, size_t& cursor) {
    const size_t at = FindStartTag(node.name, cursor);
    if (at == std::wstring::npos) return;
    if (offsets_.empty()) rootOffset_ = at;  // the root is visited first
    offsets_[&node] = at;
    cursor = at + 1 + node.name.size();
    for (const XmlNode* child : node.Children()) {
      if (child->kind == XmlNodeKind::Element && !child->name.empty()) Visit(*child, cursor);
    }
  }

  size_t FindStartTag(const std::wstring& name, size_t from) const {
    for (size_t at = text_.find(L'<', from); at != std::wstring::npos; at = text_.find(L'<', from)) {
      const size_t skipped = SkipXmlSection(text_, at);
      if (skipped != at) {
        from = skipped;
        continue;
      }
      const size_t end = at + 1 + name.size();
      if (text_.compare(at + 1, name.size(), name) == 0 && (end >= text_.size() || EndsTagName(text_[end]))) {
        return at;
      }
      from = at + 1;
    }
    return std::wstring::npos;
  }

  const std::wstring& text_;
  std::map<const XmlNode*, size_t> offsets_;
  size_t rootOffset_ = 0;
};

// --- Collecting problems and the loaders' own messages --------------------

class Problems {
 public:
  void Add(int line, const std::wstring& text) {
    const ManifestProblem problem{line, text};
    if (std::find(list_.begin(), list_.end(), problem) == list_.end()) list_.push_back(problem);
  }
  bool empty() const { return list_.empty(); }
  std::vector<ManifestProblem> Sorted() const {
    std::vector<ManifestProblem> sorted = list_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ManifestProblem& a, const ManifestProblem& b) { return a.line < b.line; });
    return sorted;
  }

 private:
  std::vector<ManifestProblem> list_;
};

// The error lines the loaders write while it is registered, each folded
// onto one line.
class LoaderMessages : public CTraceModule {
 public:
  LoaderMessages() {
    setLevel(TRACE_ERROR);
    AddTraceModule(this);
  }
  ~LoaderMessages() override { RemoveTraceModule(this); }
  LoaderMessages(const LoaderMessages&) = delete;
  LoaderMessages& operator=(const LoaderMessages&) = delete;

  void write(const wchar_t* text, bool endOfLine) override {
    if (!endOfLine) return;  // the time stamp and level prefix
    std::wstring folded;
    for (const wchar_t* p = text; *p; ++p) {
      const bool blank = *p == L'\n' || *p == L'\r' || *p == L' ';
      if (blank && (folded.empty() || folded.back() == L' ')) continue;
      folded.push_back(blank ? L' ' : *p);
    }
    while (!folded.empty() && folded.back() == L' ') folded.pop_back();
    if (!folded.empty()) lines_ += (lines_.empty() ? L"" : L"; ") + folded;
  }
  std::wstring TakeText() {
    std::wstring text;
    text.swap(lines_);
    return text;
  }

 private:
  std::wstring lines_;
};

// The machine the checks pretend to run on: the language under test, and
// no folder created on the vendor's machine.
class VendorMachine : public ManifestEnvironment {
 public:
  explicit VendorMachine(std::wstring languageId) : languageId_(std::move(languageId)) {}
  std::wstring LanguageOverride() override { return languageId_; }
  std::wstring UserLanguageId() override { return languageId_; }
  std::wstring CommonAppDataFolder() override { return L"C:\\ProgramData"; }
  bool CreateFolder(const std::wstring&) override { return true; }
  std::wstring TempFolder() override { return L"C:\\Temp\\"; }

 private:
  std::wstring languageId_;
};

// --- Reading a manifest file the way the stub will ------------------------

// The stub's text of a manifest file, or false with the problem recorded.
// The stub drops the line before the first line feed, so it must be the XML
// declaration and nothing else.
bool ReadManifestFile(const std::string& utf8, bool productForm, std::wstring& stubText, std::string& resource,
                      Problems& problems) {
  const size_t bad = FirstInvalidUtf8(utf8);
  if (bad != std::string::npos) {
    problems.Add(LineAt(utf8, bad), Basalt::FormatW(L"not UTF-8: byte 0x%02X at byte offset %I64u",
                                                   static_cast<unsigned char>(utf8[bad]), static_cast<uint64_t>(bad)));
    return false;
  }
  const bool bom = utf8.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const std::wstring text = Basalt::Utf8ToWide(bom ? utf8.substr(3) : utf8);
  const size_t lineFeed = text.find(L'\n');
  std::wstring first = text.substr(0, lineFeed);
  while (!first.empty() && (first.back() == L'\r' || first.back() == L' ' || first.back() == L'\t')) first.pop_back();
  const bool declaration = first.compare(0, 5, L"<?xml") == 0 && first.size() >= 7 &&
                           (first[5] == L' ' || first[5] == L'?') && first.find(L"?>") == first.size() - 2;
  if (lineFeed == std::wstring::npos || !declaration) {
    problems.Add(1, L"line 1 must hold the XML declaration (<?xml version=\"1.0\" ...?>) and nothing else: the stub "
                    L"skips that line and reads the manifest from line 2");
    return false;
  }
  resource = productForm ? ProductManifestResource(text) : LanguageManifestResource(text);
  stubText = DecodeManifestResource(resource.data(), resource.size());
  return true;
}

// The line of the first start tag nested deeper than the parser allows, or 0.
int TooDeepLine(const std::wstring& text, size_t from) {
  int depth = 0;
  for (size_t at = text.find(L'<', from); at != std::wstring::npos; at = text.find(L'<', from)) {
    const size_t skipped = SkipXmlSection(text, at);
    if (skipped != at) {
      from = skipped;
      continue;
    }
    const size_t close = text.find(L'>', at);
    if (at + 1 < text.size() && text[at + 1] == L'/') {
      --depth;
    } else if (close == std::wstring::npos || text[close - 1] != L'/') {
      if (++depth > kXmlMaxDepth) return LineAt(text, at);
    }
    from = at + 1;
  }
  return 0;
}

// Whether `text` ends with the end tag of `name` closed by `last` (the
// parser ends an end tag's name at ">" or a blank).
bool EndsWithEndTag(const std::wstring& text, const std::wstring& name, wchar_t last) {
  if (text.empty() || text.back() != last) return false;
  size_t at = text.size() - 1;
  if (at < name.size() || text.compare(at - name.size(), name.size(), name) != 0) return false;
  at -= name.size();
  while (at > 0 && IsBlank(text[at - 1])) --at;
  return at >= 2 && text.compare(at - 2, 2, L"</") == 0;
}

void AddEndsEarly(const std::wstring& stubText, const std::wstring& root, Problems& problems) {
  problems.Add(LineAt(stubText, stubText.find_last_not_of(L" \t\r\n")),
               L"the file ends before </" + root + L">: is it complete?");
}

// Parses the stub's text as the loaders will and records why it fails, where
// the root ends early, or what follows it. True when it parses.
bool CheckXml(const std::wstring& stubText, Problems& problems) {
  const size_t start = stubText.find(L'\n');
  const std::wstring body = stubText.substr(start);
  XmlParseOptions options;  // its own, so this parse's error is recorded
  XmlNode root;
  const wchar_t* end = root.Parse(body.c_str(), &options);
  if (!end) {
    if (options.errorOccurred) {
      problems.Add(LineAt(stubText, start + static_cast<size_t>(options.errorPosition)),
                   L"XML error: " + options.errorText);
    } else if (body.find(L'<') == std::wstring::npos) {
      problems.Add(LineAt(stubText, start + 1), L"there is no XML element below the declaration");
    } else if (const int line = TooDeepLine(body, 0)) {
      // The body starts with the first line's line feed: its lines are the text's.
      problems.Add(line, Basalt::FormatW(L"elements nest deeper than %d levels", kXmlMaxDepth));
    } else if (body.find(L'>', body.rfind(L'<')) == std::wstring::npos) {
      problems.Add(LineAt(stubText, start + body.rfind(L'<')), L"the file ends inside this tag");
    } else {
      AddEndsEarly(stubText, root.name, problems);
    }
    return false;
  }
  const size_t after = static_cast<size_t>(end - body.c_str());
  const bool endTagAndBlank = EndsWithEndTag(body.substr(0, after), root.name, L' ');
  const bool selfClosed = after >= 2 && body.compare(after - 2, 2, L"/>") == 0;
  if (after == body.size() && !EndsWithEndTag(body, root.name, L'>') && !endTagAndBlank && !selfClosed) {
    AddEndsEarly(stubText, root.name, problems);
    return false;
  }
  // What follows the root is never read; only blanks and comments may.
  size_t at = after;
  while (at < body.size() && IsBlank(body[at])) ++at;
  if (at < body.size() && body[at] == L'>' && endTagAndBlank) ++at;  // "</Root >"
  for (;;) {
    while (at < body.size() && IsBlank(body[at])) ++at;
    if (at >= body.size()) return true;
    const size_t skipped = StartsWithAt(body, at, L"<!--") ? SkipXmlSection(body, at) : at;
    if (skipped == at) break;
    at = skipped;
  }
  problems.Add(LineAt(stubText, start + at),
               L"text after </" + root.name + L"> is never read: only one root element is allowed");
  return false;
}

// --- The product manifest -------------------------------------------------

bool IsDottedVersion(const std::wstring& text) {
  if (text.empty() || text.front() == L'.' || text.back() == L'.' || text.find(L"..") != std::wstring::npos) {
    return false;
  }
  return text.find_first_not_of(L"0123456789.") == std::wstring::npos;
}

bool IsWholeNumber(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t\r\n");
  const size_t last = text.find_last_not_of(L" \t\r\n");
  if (first == std::wstring::npos) return false;
  const std::wstring digits = text.substr(first, last - first + 1);
  return digits.size() <= 9 && digits.find_first_not_of(L"0123456789") == std::wstring::npos;
}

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
      for (const XmlNode* group : manifest.ChildrenNamed(container)) {
        for (const XmlNode* item : group->Children()) sources_[item->name] = item;
      }
    }
    for (const XmlNode* item : manifest.Children()) sources_[item->name] = item;
  }

  int RootLine() const { return Line(nullptr); }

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
    const auto it = sources_.find(key);
    if (it != sources_.end()) return Line(it->second);
    return Line(container ? manifest_.FindChild(container) : nullptr);
  }
  bool Has(const wchar_t* key) const { return sources_.count(key) != 0; }
  std::wstring Value(const wchar_t* key) const { return manifest_.GetSetting(key); }
  void Add(int line, const std::wstring& text) { problems_.Add(line, text); }

  void RequireAddress(const wchar_t* key) {
    if (Has(key) && !IsDownloadAddress(Value(key))) {
      Add(SettingLine(key), Basalt::FormatW(L"%s \"%s\" is not a plain http:// or https:// address", key,
                                            Value(key).c_str()));
    }
  }

  // The download address of a File entry and the file name taken from it.
  void CheckFileAddress(const XmlNode& file, const wchar_t* what) {
    const XmlNode* uriNode = file.FindChild(L"URI");
    const int line = Line(uriNode ? uriNode : &file);
    const std::wstring uri = uriNode ? uriNode->value : std::wstring();
    if (uri.empty()) {
      Add(line, Basalt::FormatW(L"the %s has no URI", what));
      return;
    }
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
    if (Has(L"ReleaseType") && type != L"Retail" && type != L"Online" && type != L"Upgrade") {
      Add(SettingLine(L"ReleaseType"),
          Basalt::FormatW(L"ReleaseType \"%s\" must be Retail, Online or Upgrade (exactly so)", type.c_str()));
    }
    if (type == L"Retail") {
      if (!Has(L"RetailCDInstallerExe")) {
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
    if (Has(L"Name") && !IsSafeFileName(name)) {
      Add(SettingLine(L"Name"), Basalt::FormatW(L"Name \"%s\" cannot serve as a folder or file name", name.c_str()));
    } else if (Has(L"Name") && Has(L"MajorRevision") && !IsSafeFileName(name + Value(L"MajorRevision"))) {
      Add(SettingLine(L"MajorRevision"),
          Basalt::FormatW(L"Name and MajorRevision make the folder name \"%s\", which is not a plain folder name",
                          (name + Value(L"MajorRevision")).c_str()));
    }
    for (const wchar_t* key : {L"Revision", L"MinReleaseForSU"}) {
      const std::wstring version = Value(key);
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
      if ((listType ? *listType : std::wstring()) == type) return list;
    }
    return nullptr;
  }

  static std::vector<const XmlNode*> FilesOfType(const XmlNode& list, const wchar_t* type) {
    std::vector<const XmlNode*> files;
    for (const XmlNode* file : list.Children()) {
      const std::wstring* fileType = file->AttributeValue(L"type");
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
      Add(Line(exes[1]), L"a second File of type \"exe\": the installer's FileList must hold exactly one");
    }
    CheckFileAddress(*exes[0], L"installer");
  }

  void InstallHandler() {
    if (const XmlNode* list = FileListElement(L"installhandler")) {
      for (const XmlNode* dll : FilesOfType(*list, L"dll")) CheckFileAddress(*dll, L"install handler");
    }
  }

  void Numbers() {
    for (const wchar_t* key : {L"MinMajorOSVersion", L"MinMinorOSVersion", L"MinOSServicePack", L"FailCondition"}) {
      const XmlNode* node = manifest_.FindChild(key);
      if (node && !IsWholeNumber(node->value)) {
        Add(Line(node), Basalt::FormatW(L"%s \"%s\" is not a whole number", key, node->value.c_str()));
      }
    }
    const XmlNode* fail = manifest_.FindChild(L"FailCondition");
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
      if (!rule) {
        Add(Line(element), L"this ManifestRule has no Trigger, so the stub skips it");
        continue;
      }
      const XmlNode* filter = element->FindChild(L"RuleFilter");
      const int line = Line(filter ? filter : element);
      // What the rule writes where it fires, as the loader expands it.
      const std::wstring value = ExpandRewritePattern(rule->filter, manifest_.GetSetting(rule->target));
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
    if (!ReadTrustPins(manifest_).broken) return;
    const std::vector<XmlNode*> trust = manifest_.ChildrenNamed(L"Trust");
    const std::vector<XmlNode*> older = manifest_.ChildrenNamed(L"InstallerSHA256");
    const wchar_t* const refused = L": the stub would refuse every installer";
    if (trust.size() > 1) return Add(Line(trust[1]), std::wstring(L"a second Trust element") + refused);
    if (older.size() > 1) return Add(Line(older[1]), std::wstring(L"a second InstallerSHA256 element") + refused);
    std::wstring olderHash;
    if (!older.empty()) {
      olderHash = Basalt::ToLowerAscii(older[0]->value);
      olderHash.erase(0, olderHash.find_first_not_of(L" \t\r\n"));
      olderHash.erase(olderHash.find_last_not_of(L" \t\r\n") + 1);
      if (olderHash.size() != 64 || olderHash.find_first_not_of(L"0123456789abcdef") != std::wstring::npos) {
        return Add(Line(older[0]), L"InstallerSHA256 is not 64 hexadecimal digits" + std::wstring(refused));
      }
    }
    const XmlNode* installer = trust.empty() ? nullptr : trust[0]->FindChild(L"Installer");
    const std::wstring* pinned = installer ? installer->AttributeValue(L"sha256") : nullptr;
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

size_t SkipXmlSection(const std::wstring& text, size_t at) {
  static const struct {
    const wchar_t* open;
    const wchar_t* close;
  } kSections[] = {{L"<!--", L"-->"}, {L"<![CDATA[", L"]]>"}, {L"<?", L"?>"}};
  for (const auto& s : kSections) {
    if (!StartsWithAt(text, at, s.open)) continue;
    const size_t close = text.find(s.close, at + std::wstring(s.open).size());
    return close == std::wstring::npos ? text.size() : close + std::wstring(s.close).size();
  }
  return at;
}

std::string ProductManifestResource(const std::wstring& text) { return Utf16Le(text); }

std::string LanguageManifestResource(const std::wstring& text) { return "\xFF\xFE" + Utf16Le(text); }

const std::vector<int>& ShownStringIds() {
  static const std::vector<int>* ids = [] {
    auto* list = new std::vector<int>();
    for (int id = 128; id <= 170; ++id) {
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
  if (ReadManifestFile(utf8, true, stubText, resource, problems) && CheckXml(stubText, problems)) {
    VendorMachine machine(kEnglishLanguageId);
    ProductManifest manifest(machine);
    LoaderMessages messages;
    const bool loaded = manifest.Load(stubText);
    const std::wstring refusal = messages.TakeText();
    ProductChecks checks(stubText, manifest, options, problems);
    checks.Run();
    // The checks above cover every refusal the loader knows; this is the
    // loader's word should it learn another.
    if (!loaded && problems.empty()) problems.Add(checks.RootLine(), L"the stub refuses this manifest: " + refusal);
    result.trust = ReadTrustPins(manifest);
    result.productName = manifest.GetSetting(L"Name");
    result.revision = manifest.GetSetting(L"Revision");
  }
  result.problems = problems.Sorted();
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
      const bool windowsForm = id->size() == 4 && id->find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
      if (!windowsForm) {
        problems.Add(line, L"Language Id \"" + *id +
                               L"\" is not four lower-case hexadecimal digits, as Windows names a language");
      }
      const auto first = seen.find(*id);
      if (first != seen.end()) {
        problems.Add(line, Basalt::FormatW(L"Language %s appears again (first on line %d); the stub reads only the "
                                           L"first",
                                           id->c_str(), first->second));
        continue;
      }
      seen[*id] = line;
      std::set<int> ids;
      for (const XmlNode* string : language->ChildrenNamed(L"String")) {
        const std::wstring* stringId = string->AttributeValue(L"Id");
        if (!stringId || !IsWholeNumber(*stringId)) {
          problems.Add(lines.LineOf(string), L"this String has no numeric Id");
          continue;
        }
        ids.insert(ReadDecimal(*stringId));
      }
      std::wstring missing;
      for (int shown : ShownStringIds()) {
        if (!ids.count(shown)) missing += (missing.empty() ? L"" : L", ") + std::to_wstring(shown);
      }
      if (!missing.empty()) problems.Add(line, L"Language " + *id + L" lacks the strings " + missing);
    }
    if (!languages.empty() && !seen.count(kEnglishLanguageId)) {
      problems.Add(lines.LineOf(nullptr),
                   L"there is no English Language (Id \"0409\"), which every other language falls back to");
    }
    if (!loaded && problems.empty()) {
      problems.Add(lines.LineOf(nullptr), L"the stub cannot read this language manifest: " + refusal);
    }
  }
  result.problems = problems.Sorted();
  if (result.problems.empty()) result.resource = resource;
  return result;
}
