// How the stub reads a manifest file, for the stamping tool's checks: the
// text it takes from the vendor's bytes, its XML parse, the lines where
// problems stand, and the loaders' own messages. Pure.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "config/xml.h"
#include "foundation/trace.h"
#include "tools/manifestcheck.h"

namespace manifest_text {

// Where each element of a parsed tree starts in its text. The tree holds no
// positions, but its elements are the text's start tags in document order,
// so a walk of the tree finds each tag by its name from where the previous
// one stood.
class ElementLines {
 public:
  ElementLines(const std::wstring& text, size_t parseStart, const XmlNode& root);
  // The line of `node`'s start tag; the root's line when it was not found.
  int LineOf(const XmlNode* node) const;

 private:
  void Visit(const XmlNode& node, size_t& cursor);
  size_t FindStartTag(const std::wstring& name, size_t from) const;

  const std::wstring& text_;
  std::map<const XmlNode*, size_t> offsets_;
  size_t rootOffset_ = 0;
};

// The problems found so far, each once.
class Problems {
 public:
  void Add(int line, const std::wstring& text);
  bool empty() const { return list_.empty(); }
  std::vector<ManifestProblem> Sorted() const;

 private:
  std::vector<ManifestProblem> list_;
};

// The error lines the loaders write while it is registered, each folded
// onto one line.
class LoaderMessages : public CTraceModule {
 public:
  LoaderMessages();
  ~LoaderMessages() override;
  LoaderMessages(const LoaderMessages&) = delete;
  LoaderMessages& operator=(const LoaderMessages&) = delete;

  void write(const wchar_t* text, bool endOfLine) override;
  std::wstring TakeText();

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

// The stub's text of a manifest file, or false with the problem recorded.
// The stub drops the line before the first line feed, so it must be the XML
// declaration and nothing else.
bool ReadManifestFile(const std::string& utf8, bool productForm, std::wstring& stubText, std::string& resource,
                      Problems& problems);

// Parses the stub's text as the loaders will and records why it fails, where
// the root ends early, or what follows it. True when it parses.
bool CheckXml(const std::wstring& stubText, Problems& problems);

}  // namespace manifest_text
