// How the stub reads a manifest file, told line by line: the bytes it
// takes, the XML parse it makes, and where in the vendor's file each problem
// stands.
#include "tools/manifesttext.h"

#include <algorithm>

#include "config/product_manifest.h"
#include "config/xml.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "tools/manifestcheck.h"

namespace manifest_text {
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
    // ASCII bytes stand alone. A lead byte sets the sequence length, its payload bits, and the
    // smallest code point that length may encode.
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
      // A continuation byte, or a lead byte of 0xF8 or above, cannot start a sequence.
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte.
    if (i + length > bytes.size()) return i;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Example: C0 AF builds cp 0x2F, below the two-byte least of 0x80, so it is overlong and
    // reported at the C0. ED A0 80 builds 0xD800, a surrogate.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += length;
  }
  return std::string::npos;
}

// Writes each code unit low byte first, with no byte-order mark.
std::string Utf16Le(const std::wstring& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  auto unit = [&bytes](char32_t u) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (wchar_t c : text) {
    const char32_t cp = static_cast<char32_t>(c);
    // Only a wchar_t wider than two bytes can hold a code point above U+FFFF; with a two-byte
    // wchar_t each unit is copied as it is. Example: U+1D11E minus 0x10000 is 0xD11E, giving
    // D800+0x34 = D834 and DC00+0x11E = DD1E.
    if (sizeof(wchar_t) > 2 && cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp & 0xFFFF);
    }
  }
  return bytes;
}

// The 1-based line of `offset`, found by counting the line feeds before it. An offset past the
// end, npos included, gives the last line.
template <typename Text>
int LineAt(const Text& text, size_t offset) {
  const size_t end = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

// White space as the XML reader skips it.
bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// `at` must not exceed the text's size, since compare throws there. Near the end, the compared
// length is clamped to what remains.
bool StartsWithAt(const std::wstring& text, size_t at, const wchar_t* marker) {
  return text.compare(at, std::wstring(marker).size(), marker) == 0;
}

// The characters that may follow an element name in a start tag, so a search for "File" does not
// stop at "FileList".
bool EndsTagName(wchar_t c) {
  return c == L' ' || c == L'/' || c == L'>' || c == L'\t' || c == L'\r' || c == L'\n';
}





}  // namespace

// The search starts at parseStart, so nothing before the parsed body, such as the declaration, is
// taken for a tag.
ElementLines::ElementLines(const std::wstring& text, size_t parseStart, const XmlNode& root) : text_(text) {
  size_t cursor = parseStart;
  Visit(root, cursor);
}

// A node the walk did not find, or one from another tree, falls back to the root's start. That
// start is offset 0 when even the root was not found.
int ElementLines::LineOf(const XmlNode* node) const {
  const auto it = offsets_.find(node);
  return LineAt(text_, it != offsets_.end() ? it->second : rootOffset_);
}

// A depth-first walk in the document order of start tags. The cursor moves past each tag name it
// finds, so a child is searched for only after its parent's tag and after the subtrees of earlier
// siblings. When a tag is not found, that node's children are skipped and the cursor stays put for
// later siblings.
void ElementLines::Visit(const XmlNode& node, size_t& cursor) {
  const size_t at = FindStartTag(node.name, cursor);
  if (at == std::wstring::npos) return;
  if (offsets_.empty()) rootOffset_ = at;  // the root is visited first
  offsets_[&node] = at;
  cursor = at + 1 + node.name.size();
  // Only named element children have start tags of their own to find.
  for (const XmlNode* child : node.Children()) {
    if (child->kind == XmlNodeKind::Element && !child->name.empty()) Visit(*child, cursor);
  }
}

// Tries each '<' from `from`. Comments, CDATA and processing instructions are jumped over whole,
// so a tag name inside them is never matched.
size_t ElementLines::FindStartTag(const std::wstring& name, size_t from) const {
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

// Adds a problem unless an equal one is already listed, so a fault that two checks see is reported
// once. Problems keep the order in which they were first added.
void Problems::Add(int line, const std::wstring& text) {
  const ManifestProblem problem{line, text};
  if (std::find(list_.begin(), list_.end(), problem) == list_.end()) list_.push_back(problem);
}

// stable_sort keeps problems on the same line in the order they were added. The stored list itself
// stays unsorted.
std::vector<ManifestProblem> Problems::Sorted() const {
  std::vector<ManifestProblem> sorted = list_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ManifestProblem& a, const ManifestProblem& b) { return a.line < b.line; });
  return sorted;
}

// Registers with the trace system at TRACE_ERROR for as long as the object lives. The destructor
// unregisters it.
LoaderMessages::LoaderMessages() {
  setLevel(TRACE_ERROR);
  AddTraceModule(this);
}

LoaderMessages::~LoaderMessages() { RemoveTraceModule(this); }

void LoaderMessages::write(const wchar_t* text, bool endOfLine) {
  if (!endOfLine) return;  // the time stamp and level prefix
  std::wstring folded;
  // Line feeds, returns and spaces become single spaces, and none is kept at the start. For
  // example, "a\r\n  b" folds to "a b".
  for (const wchar_t* p = text; *p; ++p) {
    const bool blank = *p == L'\n' || *p == L'\r' || *p == L' ';
    if (blank && (folded.empty() || folded.back() == L' ')) continue;
    folded.push_back(blank ? L' ' : *p);
  }
  while (!folded.empty() && folded.back() == L' ') folded.pop_back();
  // Messages are joined with "; ", and one that folds to nothing is dropped.
  if (!folded.empty()) lines_ += (lines_.empty() ? L"" : L"; ") + folded;
}

// Returns the collected text and leaves the buffer empty for the next load.
std::wstring LoaderMessages::TakeText() {
  std::wstring text;
  text.swap(lines_);
  return text;
}

// --- Reading a manifest file the way the stub will ------------------------

bool ReadManifestFile(const std::string& utf8, bool productForm, std::wstring& stubText, std::string& resource,
                      Problems& problems) {
  // An invalid byte is reported with its line and offset, and nothing is converted. Example: 0xF6
  // reads as a four-byte lead, but the 'r' after it is no continuation byte, so the report names
  // 0xF6.
  const size_t bad = FirstInvalidUtf8(utf8);
  if (bad != std::string::npos) {
    problems.Add(LineAt(utf8, bad), Basalt::FormatW(L"not UTF-8: byte 0x%02X at byte offset %I64u",
                                                   static_cast<unsigned char>(utf8[bad]), static_cast<uint64_t>(bad)));
    return false;
  }
  // A UTF-8 byte-order mark is stripped before conversion, so the resource never carries it and
  // the line-1 check sees the declaration first.
  const bool bom = utf8.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const std::wstring text = Basalt::Utf8ToWide(bom ? utf8.substr(3) : utf8);
  const size_t lineFeed = text.find(L'\n');
  // Only the first line is examined. Trailing CR, spaces and tabs are trimmed, so files with CRLF
  // endings pass.
  std::wstring first = text.substr(0, lineFeed);
  while (!first.empty() && (first.back() == L'\r' || first.back() == L' ' || first.back() == L'\t')) first.pop_back();
  // The line must start with "<?xml" followed by a blank or '?', and its first "?>" must end the
  // line. So "?><DownloadManager>" on the same line fails.
  const bool declaration = first.compare(0, 5, L"<?xml") == 0 && first.size() >= 7 &&
                           (first[5] == L' ' || first[5] == L'?') && first.find(L"?>") == first.size() - 2;
  if (lineFeed == std::wstring::npos || !declaration) {
    problems.Add(1, L"line 1 must hold the XML declaration (<?xml version=\"1.0\" ...?>) and nothing else: the stub "
                    L"skips that line and reads the manifest from line 2");
    return false;
  }
  // The product form is bare UTF-16LE, and the language form starts with FF FE. stubText is what
  // DecodeManifestResource makes of those bytes, so later checks see the stub's text rather than
  // the source's.
  resource = productForm ? ProductManifestResource(text) : LanguageManifestResource(text);
  stubText = DecodeManifestResource(resource.data(), resource.size());
  return true;
}

namespace {

// The line of the first start tag nested deeper than the parser allows, or 0.
int TooDeepLine(const std::wstring& text, size_t from) {
  // Counts depth from tags alone, for a parse that stopped without an error. A "</" closes a
  // level, a tag whose '>' follows a '/' opens none, and any other tag opens one, even when
  // unclosed. Sections are skipped. Example: with the limit of 256, the 257th unclosed "<a>" gives
  // its line.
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
  // Walks back from the end: `last`, then the name, then any blanks, then "</". Example: "</Root "
  // matches with last ' ', and "</Root>" or "</ Root>" matches with last '>'.
  if (text.empty() || text.back() != last) return false;
  size_t at = text.size() - 1;
  if (at < name.size() || text.compare(at - name.size(), name.size(), name) != 0) return false;
  at -= name.size();
  while (at > 0 && IsBlank(text[at - 1])) --at;
  return at >= 2 && text.compare(at - 2, 2, L"</") == 0;
}

// Reports at the line of the last non-blank character, where the missing end tag would belong.
void AddEndsEarly(const std::wstring& stubText, const std::wstring& root, Problems& problems) {
  problems.Add(LineAt(stubText, stubText.find_last_not_of(L" \t\r\n")),
               L"the file ends before </" + root + L">: is it complete?");
}

}  // namespace

bool CheckXml(const std::wstring& stubText, Problems& problems) {
  const size_t start = stubText.find(L'\n');
  // The body keeps the first line feed, so offset k in the body is offset start + k in stubText.
  // ReadManifestFile has already required a line feed.
  const std::wstring body = stubText.substr(start);
  XmlParseOptions options;  // its own, so this parse's error is recorded
  XmlNode root;
  const wchar_t* end = root.Parse(body.c_str(), &options);
  // When the parse fails, the reason is chosen in this order: the parser's own error at its
  // position, a body with no element, excessive depth, a tag cut off at the end of the file, and
  // otherwise an early end of the root.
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
      // Reached only when the last '<' has no '>' after it, as in `<File type="ex`.
      problems.Add(LineAt(stubText, start + body.rfind(L'<')), L"the file ends inside this tag");
    } else {
      AddEndsEarly(stubText, root.name, problems);
    }
    return false;
  }
  // `after` is where the parser stopped in the body. A parse that consumed everything is accepted
  // only if it ends with the root's end tag, "</Root " or "/>".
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
  // Each pass skips blanks and then one comment. Anything else, including a second element or a
  // processing instruction, leaves the loop and is reported.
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

}  // namespace manifest_text

using manifest_text::StartsWithAt;
using manifest_text::Utf16Le;

// If `at` opens a comment, CDATA section or processing instruction, returns the offset just past
// its closing marker, or the text's end when that marker is missing. Otherwise returns `at`
// unchanged, which callers test to tell a section from a tag.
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

// The product resource is the text in UTF-16LE with no mark. The language resource puts FF FE
// before the same bytes.
std::string ProductManifestResource(const std::wstring& text) { return Utf16Le(text); }

std::string LanguageManifestResource(const std::wstring& text) { return "\xFF\xFE" + Utf16Le(text); }
