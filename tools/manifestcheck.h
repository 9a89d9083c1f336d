// The stamping tool's checks of a vendor's manifests, and the exact resource
// form the stub reads them in. Pure.
//
// A manifest file is UTF-8 (a byte-order mark is dropped). The stub reads
// its resource as UTF-16LE after two bytes: the language manifest carries a
// byte-order mark there, the product manifest the "<" of its declaration
// line, which the loader drops with the rest of that line anyway. The checks
// run on exactly the text the stub will see, through the product's own
// loaders, and add what a vendor needs to hear before shipping: every
// address a plain http(s) address, every file name a plain one, the product
// name usable as a folder name, the revision a version, no fault injection
// left switched on, every rule readable, every language complete, every
// pin readable.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "installer/trustpolicy.h"

// One thing wrong with a manifest, at a line of its file (1-based).
struct ManifestProblem {
  int line = 1;
  std::wstring text;

  bool operator==(const ManifestProblem& other) const { return line == other.line && text == other.text; }
};

struct CheckedManifest {
  // In line order; empty when the manifest can be stamped.
  std::vector<ManifestProblem> problems;
  // What the product name and revision read as (product manifest only).
  std::wstring productName;
  std::wstring revision;
  // The resource's bytes; set only when there are no problems.
  std::string resource;
  // What the product manifest pins, as the stub reads it.
  ReadPins trust;
};

struct ProductCheckOptions {
  // A manifest with a non-zero FailCondition makes the stub fail on purpose;
  // only a test build may carry one.
  bool allowFailCondition = false;
};

CheckedManifest CheckProductManifest(const std::string& utf8, const ProductCheckOptions& options = {});
CheckedManifest CheckLanguageManifest(const std::string& utf8);

// The string ids the program shows.
const std::vector<int>& ShownStringIds();

// Past the comment, CDATA section or processing instruction at `at` (as the
// stub's XML reader skips them: to the end of the text when unclosed), or
// `at` itself.
size_t SkipXmlSection(const std::wstring& text, size_t at);

// The resource forms of a manifest's text.
std::string ProductManifestResource(const std::wstring& text);   // UTF-16LE
std::string LanguageManifestResource(const std::wstring& text);  // FF FE, then UTF-16LE
