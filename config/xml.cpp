/*
 * Turns wide text into a tree of XmlNode objects. XmlParser walks the text with raw pointers:
 * Element recurses once per nesting level and hands off to Attributes, Text and OtherNodes
 * (instructions, comments, CDATA), while SetValue applies the option-driven trimming, escape
 * removal and entity decoding to each text and attribute value. XmlNode::Parse starts the walk at
 * an element, and XmlDocument::Parse wraps it so that nodes around the root land on the document.
 * The only thing a parse writes outside its tree is the options object's first-error fields,
 * guarded by one process-wide mutex.
 */
#include "config/xml.h"

#include <cwchar>
#include <mutex>

#include "foundation/format.h"

namespace {

bool IsXmlSpace(wchar_t c) {
  // The six ASCII whitespace characters, used to skip between tokens and to trim values;
  // IsBlankValue does not use them.
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Blank means empty or made only of L' ' characters. Tabs and line breaks count as content, so a
// "\r\n\t" read before a child is kept as the element's value, and later text is then ignored.
bool IsBlankValue(const std::wstring& text) { return text.find_first_not_of(L' ') == std::wstring::npos; }

// Guards the first-error fields of every options object: parses on several
// threads share the process-wide default.
std::mutex& ErrorLock() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

}  // namespace

const XmlEntityTable& XmlEntityTable::Default() {
  // Built on first use and never freed; XmlParseOptions copies it as the default for its entities
  // member.
  static const XmlEntityTable* table = new XmlEntityTable({
      {L'&', L"&amp;"},
      {L'"', L"&quot;"},
      {L'\'', L"&apos;"},
      {L'<', L"&lt;"},
      {L'>', L"&gt;"},
  });
  return *table;
}

std::wstring XmlEntityTable::DecodeEntities(const std::wstring& text) const {
  // Text with no '&' is returned unchanged, whatever the table holds.
  if (text.find(L'&') == std::wstring::npos) return text;
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const XmlEntity* match = nullptr;
    // The first entry whose reference matches at i wins. For example, with {'1',"&x"},{'2',"&xy"}
    // the text "&xy" decodes to "1y".
    for (const XmlEntity& e : entries_) {
      // An empty reference would match at every position without advancing i, so it is skipped.
      if (!e.reference.empty() && text.compare(i, e.reference.size(), e.reference) == 0) {
        match = &e;
        break;
      }
    }
    if (match) {
      out.push_back(match->character);
      // Consumed text is not rescanned, so "&amp;lt;" yields "&lt;", not "<".
      i += match->reference.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::wstring XmlEntityTable::EncodeEntities(const std::wstring& text) const {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const XmlEntity* match = nullptr;
    // The first entry holding the character supplies its reference. The output is not rescanned,
    // so the '&' inside "&amp;" is not encoded again.
    for (const XmlEntity& e : entries_) {
      if (e.character == c) {
        match = &e;
        break;
      }
    }
    if (match) {
      out += match->reference;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

XmlParseOptions& DefaultXmlParseOptions() {
  // Never deleted, so it outlives static destruction; its error fields keep the first failure for
  // the life of the process.
  static XmlParseOptions* options = new XmlParseOptions();
  return *options;
}

// One parse: the options, the bounds of the text and the nesting depth.
class XmlParser {
 public:
  // end_ comes from wcslen, so the text ends at its first L'\0'. start_ stays fixed and turns
  // pointers into error offsets.
  XmlParser(const wchar_t* text, XmlParseOptions& options)
      : options_(options), start_(text), end_(text + std::wcslen(text)) {}

  // Parses one element at p into node, recursing with depth+1 for children. Returns where the
  // caller resumes (after the element, at an end tag it does not own, after a section, or at the
  // end of the text), or null on failure.
  const wchar_t* Element(XmlNode& node, const wchar_t* p, int depth);
  // The processing instructions, comments and CDATA sections at p; returns
  // the position after them, or null when a section went to an element
  // (the element parse then stops, see Element).
  const wchar_t* OtherNodes(XmlNode& node, const wchar_t* p, bool* stop);

 private:
  // Reads name/value pairs from p up to end and stops at '>' or '/'. instruction selects the
  // lenient mode used inside "<? ... ?>".
  const wchar_t* Attributes(XmlNode& node, const wchar_t* p, const wchar_t* end, bool instruction);
  const wchar_t* Instruction(XmlNode& node, const wchar_t* p);
  const wchar_t* Section(XmlNode& node, const wchar_t* p, XmlNodeKind kind, bool* stop);
  const wchar_t* Text(XmlNode& node, const wchar_t* p);

  const wchar_t* SkipSpace(const wchar_t* p, const wchar_t* end) const {
    while (p < end && IsXmlSpace(*p)) ++p;
    return p;
  }
  // The first of `set`, or null.
  static const wchar_t* FindFirstOf(const wchar_t* p, const wchar_t* end, const wchar_t* set) {
    for (; p < end; ++p) {
      if (std::wcschr(set, *p)) return p;
    }
    return nullptr;
  }
  static const wchar_t* FindFirstOfOrEnd(const wchar_t* p, const wchar_t* end, const wchar_t* set) {
    const wchar_t* q = FindFirstOf(p, end, set);
    return q ? q : end;
  }
  // The first `c` not preceded by a backslash (the backslash passes over the
  // character after it), or the end.
  static const wchar_t* FindUnescaped(const wchar_t* p, const wchar_t* end, wchar_t c) {
    while (p < end) {
      if (*p == L'\\') {
        // A backslash in the last position advances by one, so p never passes end.
        p += (p + 1 < end) ? 2 : 1;
        continue;
      }
      if (*p == c) return p;
      ++p;
    }
    return end;
  }
  // Plain scan that compares the marker at each position; null when the marker no longer fits in
  // what remains.
  static const wchar_t* FindText(const wchar_t* p, const wchar_t* end, const wchar_t* marker) {
    const size_t n = std::wcslen(marker);
    for (; p + n <= end; ++p) {
      if (std::wmemcmp(p, marker, n) == 0) return p;
    }
    return nullptr;
  }
  static bool StartsWith(const wchar_t* p, const wchar_t* end, const wchar_t* marker) {
    const size_t n = std::wcslen(marker);
    // The length check comes first, so wmemcmp never reads past end.
    return static_cast<size_t>(end - p) >= n && std::wmemcmp(p, marker, n) == 0;
  }

  // Names: the span as it stands; an empty span leaves the target alone.
  static void SetName(std::wstring& target, const wchar_t* b, const wchar_t* e) {
    if (b < e) target.assign(b, e);
  }
  // Text and attribute values: optional trimming, escape-character removal,
  // then entity decoding of the whole target.
  void SetValue(std::wstring& target, const wchar_t* b, const wchar_t* e) const;

  void Fail(const wchar_t* at, XmlParseError code, const std::wstring& text);

  // A reference: errors land in the caller's options object, or in the process default.
  XmlParseOptions& options_;
  const wchar_t* start_;
  const wchar_t* end_;
};

void XmlParser::SetValue(std::wstring& target, const wchar_t* b, const wchar_t* e) const {
  if (options_.trimText) {
    while (b < e && IsXmlSpace(*b)) ++b;
    while (e > b && IsXmlSpace(e[-1])) --e;
  }
  // An empty span after trimming leaves target untouched. A new attribute therefore stays empty,
  // but an element keeps any earlier value.
  if (b < e) {
    const wchar_t escape = options_.escapeChar;
    if (escape) {
      std::wstring out;
      out.reserve(static_cast<size_t>(e - b));
      bool dropped = false;
      for (const wchar_t* p = b; p < e; ++p) {
        // dropped marks that the previous character was a removed escape, so the next one is kept
        // even if it is the escape itself. With backslash as the escape, C:\\dir\n becomes
        // C:\dirn.
        if (*p == escape && !dropped) {
          dropped = true;
          continue;
        }
        dropped = false;
        out.push_back(*p);
      }
      target.swap(out);
    } else {
      target.assign(b, e);
    }
  }
  // Decoding runs after the escape pass, so an escape cannot keep "&amp;" from decoding: \&amp;
  // still gives "&".
  if (options_.decodeEntities) target = options_.entities.DecodeEntities(target);
}

void XmlParser::Fail(const wchar_t* at, XmlParseError code, const std::wstring& text) {
  std::lock_guard<std::mutex> guard(ErrorLock());
  // Only the first failure on this options object is kept. The lock covers the check and all four
  // writes, so parses sharing the default options cannot interleave them.
  if (options_.errorOccurred) return;
  options_.errorOccurred = true;
  // Counted in characters from the text given to Parse, not from the p of a recursive call.
  options_.errorPosition = at - start_;
  options_.errorCode = code;
  options_.errorText = text;
}

const wchar_t* XmlParser::Text(XmlNode& node, const wchar_t* p) {
  // Text runs to the first '<' not preceded by a backslash, whatever escapeChar is. The backslash
  // is removed afterwards only if it is the escape character.
  const wchar_t* e = FindUnescaped(p, end_, L'<');
  SetValue(node.value, p, e);
  return e;
}

const wchar_t* XmlParser::Attributes(XmlNode& node, const wchar_t* p, const wchar_t* end, bool instruction) {
  for (;;) {
    // A start tag cut off by the end of the text fails; an instruction's
    // attributes simply stop at its end marker.
    if (p >= end) return instruction ? end : nullptr;
    p = SkipSpace(p, end);
    if (p >= end) return instruction ? end : nullptr;
    if (*p == L'>' || *p == L'/') return p;
    // An attribute name ends only at a space or '=' (not a tab or '>'), so a bare name needs a
    // space after it. In "<a w>x</a>" no such delimiter follows, which gives BadAttribute.
    const wchar_t* nameEnd = FindFirstOf(p, end, L" =");
    if (!nameEnd) {
      if (instruction) return end;
      Fail(p, XmlParseError::BadAttribute, Basalt::FormatW(L"<%s> attribute has error ", node.name.c_str()));
      return nullptr;
    }
    auto attribute = std::make_unique<XmlAttribute>();
    SetName(attribute->name, p, nameEnd);
    // Appended before its value is read, so the attribute stays on the node whatever happens later
    // in the tag.
    XmlAttribute* a = node.AppendAttribute(std::move(attribute));
    p = SkipSpace(nameEnd, end);
    // With no '=' after the name, the attribute keeps an empty value and the next token is read as
    // a new name.
    if (p >= end || *p != L'=') continue;
    p = SkipSpace(p + 1, end);
    if (p < end && (*p == L'"' || *p == L'\'')) {
      // The closing quote is searched past backslash escapes, so a value like say \"hi\" stays
      // whole. An unclosed quote runs to end, and the next pass then fails, or ends an
      // instruction.
      const wchar_t* e = FindUnescaped(p + 1, end, *p);
      SetValue(a->value, p + 1, e);
      p = (e < end) ? e + 1 : e;
    } else {
      // An unquoted value stops only at a space or '>'.
      const wchar_t* e = FindFirstOfOrEnd(p, end, L" >");
      SetValue(a->value, p, e);
      p = e;
    }
  }
}

const wchar_t* XmlParser::Instruction(XmlNode& node, const wchar_t* p) {
  // Searches from after "<?"; without a "?>" the instruction runs to the end of the text.
  const wchar_t* marker = FindText(p + 2, end_, L"?>");
  const wchar_t* stop = marker ? marker : end_;
  // Instructions are kept only under a document and go to the document itself, whatever element
  // encloses them; otherwise they are skipped.
  if (node.document) {
    auto instruction = std::make_unique<XmlNode>(XmlNodeKind::ProcessingInstruction);
    // The target name ends at a space, '?' or '>', giving "pi" for "<?pi a='1'?>". Its attributes
    // are read in instruction mode, bounded by the "?>".
    const wchar_t* nameEnd = FindFirstOfOrEnd(p + 2, stop, L" ?>");
    SetName(instruction->name, p + 2, nameEnd);
    Attributes(*instruction, nameEnd, stop, true);
    node.document->AppendChild(std::move(instruction));
  }
  return marker ? marker + 2 : end_;
}

const wchar_t* XmlParser::Section(XmlNode& node, const wchar_t* p, XmlNodeKind kind, bool* stop) {
  const bool comment = kind == XmlNodeKind::Comment;
  const wchar_t* open = comment ? L"<!--" : L"<![CDATA[";
  const wchar_t* close = comment ? L"-->" : L"]]>";
  // The content is the raw span between the markers, with no trimming, escape removal or entity
  // decoding.
  const wchar_t* b = p + std::wcslen(open);
  const wchar_t* marker = FindText(b, end_, close);
  const wchar_t* e = marker ? marker : end_;
  // node is the child about to be parsed, so its parent is the enclosing element; for the root of
  // a document parse, the parent is the document. When there is neither, the section is skipped.
  XmlNode* owner = node.parent ? node.parent : node.document;
  if (owner) {
    owner->AppendChild(std::make_unique<XmlNode>(comment ? L"#COMMENT" : L"#CDATA", std::wstring(b, e), kind));
    // Inside an element, node's parse ends here. The caller drops node as nameless and resumes its
    // own loop after the section, so text that follows can still become the enclosing element's
    // value. Sections at document level never stop the scan.
    if (owner->kind != XmlNodeKind::Document) *stop = true;
  }
  return marker ? marker + std::wcslen(close) : end_;
}

const wchar_t* XmlParser::OtherNodes(XmlNode& node, const wchar_t* p, bool* stop) {
  for (;;) {
    const wchar_t* before = p;
    p = SkipSpace(p, end_);
    if (StartsWith(p, end_, L"<?")) p = Instruction(node, p);
    p = SkipSpace(p, end_);
    if (StartsWith(p, end_, L"<!--")) {
      p = Section(node, p, XmlNodeKind::Comment, stop);
      if (*stop) return p;
    }
    p = SkipSpace(p, end_);
    if (StartsWith(p, end_, L"<![CDATA[")) {
      p = Section(node, p, XmlNodeKind::CData, stop);
      if (*stop) return p;
    }
    // A pass that moves p not at all ends the loop. Skipped spaces count as movement, so "<!--c-->
    // <a/>" ends on the second pass, at "<a/>".
    if (p == before) return p;
  }
}

const wchar_t* XmlParser::Element(XmlNode& node, const wchar_t* p, int depth) {
  // Children and attributes are replaced; name and value are not cleared here.
  node.ClearChildren();
  node.ClearAttributes();
  p = FindFirstOf(p, end_, L"<");
  if (!p) return nullptr;
  // An end tag met first goes back to the caller, and node keeps the name it had (empty for a
  // fresh child). "  </x>" returns at offset 2. When no '<' is found at all, the parse fails
  // without an error code.
  if (p[1] == L'/') return p;  // an end tag belongs to the caller

  bool stop = false;
  p = OtherNodes(node, p, &stop);
  if (stop) return p;  // the section went to the enclosing element
  // Skipped sections can leave text before the next tag.
  if (*p != L'<') {
    p = FindFirstOf(p, end_, L"<");
    if (!p) return nullptr;
    if (p[1] == L'/') return p;
  }
  // The limit is checked after sections and before the tag is read. Depths 1 to kXmlMaxDepth are
  // accepted, and the next level returns null with no error code, so recursion stops one level
  // past the limit.
  if (depth > kXmlMaxDepth) return nullptr;

  // Element names end at whitespace, '/' or '>', so "<a\tx=...>" is named "a".
  const wchar_t* nameEnd = FindFirstOfOrEnd(p + 1, end_, L" />\t\r\n");
  SetName(node.name, p + 1, nameEnd);

  p = Attributes(node, nameEnd, end_, false);
  if (!p) return nullptr;
  // Attributes stopped at '/' or '>'. A '/' must be followed by '>' to make an empty element,
  // which returns right after "/>" with no text.
  if (*p == L'/') {
    if (p[1] == L'>') return p + 2;
    Fail(p, XmlParseError::UnclosedEmptyTag, L"Element must be closed.");
    return nullptr;
  }

  ++p;  // past ">"
  // Text is read only while the value is blank, so re-parsing into a node that already holds text
  // keeps that text.
  if (IsBlankValue(node.value)) p = Text(node, p);

  while (p < end_) {
    // Children take node's kind and document, so a tree parsed into an element is elements
    // throughout. parent is set before recursing because Section reads it.
    auto child = std::make_unique<XmlNode>(node.kind);
    child->parent = &node;
    child->document = node.document;
    p = Element(*child, p, depth + 1);
    // Only named children are kept; a child that met an end tag, a section or no element comes
    // back nameless. A named child is appended even when its parse failed, so everything built
    // before a failure stays.
    if (!child->name.empty()) node.AppendChild(std::move(child));
    if (!p) return nullptr;

    if (p[0] == L'<' && p[1] == L'/') {
      // The end-tag name skips leading whitespace and ends at a space or '>'. The position
      // returned is one past that character, so in "</Name >rest" the parent resumes at ">rest".
      const wchar_t* b = SkipSpace(p + 2, end_);
      const wchar_t* e = FindFirstOf(b, end_, L" >");
      if (!e) {
        Fail(p, XmlParseError::UnclosedEndTag, Basalt::FormatW(L"it must be closed with </%s>", node.name.c_str()));
        return nullptr;
      }
      // The comparison is exact and case-sensitive over the whole name, so "<Name>" with "</name>"
      // mismatches.
      if (node.name.compare(0, std::wstring::npos, b, static_cast<size_t>(e - b)) == 0) return e + 1;
      if (!options_.tolerateMismatchedEndTags) {
        const std::wstring endName(b, e);
        Fail(p, XmlParseError::MismatchedEndTag,
             Basalt::FormatW(L"'<%s> ... </%s>' is not wel-formed.", node.name.c_str(), endName.c_str()));
        return nullptr;
      }
      // When mismatches are tolerated, the foreign end tag is skipped and node stays open:
      // "<a>x</b><c>y</c></a>" gives a with the single child c.
      p = e + 1;
      continue;
    }
    // Text after a child is taken only while the value is still blank; otherwise the next Element
    // call skips it while looking for '<'.
    if (IsBlankValue(node.value) && *p != L'<') p = Text(node, p);
  }
  return p;  // still open at the end of the text: accepted as it stands
}

XmlNode::~XmlNode() = default;

const wchar_t* XmlNode::Parse(const wchar_t* text, XmlParseOptions* options) {
  if (!text) return nullptr;
  XmlParser parser(text, options ? *options : DefaultXmlParseOptions());
  // Depth starts at 1 for the top element, which is what kXmlMaxDepth counts against.
  return parser.Element(*this, text, 1);
}

XmlNode* XmlNode::FindChild(const std::wstring& childName) const {
  for (const auto& c : children_) {
    if (c->name == childName) return c.get();
  }
  return nullptr;
}

const std::wstring* XmlNode::ChildValue(const std::wstring& childName) const {
  const XmlNode* c = FindChild(childName);
  return c ? &c->value : nullptr;
}

std::vector<XmlNode*> XmlNode::ChildrenNamed(const std::wstring& childName) const {
  std::vector<XmlNode*> out;
  for (const auto& c : children_) {
    if (c->name == childName) out.push_back(c.get());
  }
  return out;
}

std::vector<XmlNode*> XmlNode::Children() const {
  std::vector<XmlNode*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

XmlNode* XmlNode::ChildAt(int index) const {
  // Negative or too-large indexes give null instead of reaching the vector.
  if (index < 0 || static_cast<size_t>(index) >= children_.size()) return nullptr;
  return children_[static_cast<size_t>(index)].get();
}

XmlAttribute* XmlNode::FindAttribute(const std::wstring& attributeName) const {
  for (const auto& a : attributes_) {
    if (a->name == attributeName) return a.get();
  }
  return nullptr;
}

const std::wstring* XmlNode::AttributeValue(const std::wstring& attributeName) const {
  const XmlAttribute* a = FindAttribute(attributeName);
  return a ? &a->value : nullptr;
}

XmlNode* XmlNode::AppendChild(std::unique_ptr<XmlNode> child) {
  if (!child) return nullptr;
  child->parent = this;
  // Children of a document point at it, and deeper nodes inherit their parent's document, which is
  // null in trees parsed without one. A node of Document kind must be an XmlDocument for this
  // cast.
  child->document = (kind == XmlNodeKind::Document) ? static_cast<XmlDocument*>(this) : document;
  children_.push_back(std::move(child));
  return children_.back().get();
}

XmlAttribute* XmlNode::AppendAttribute(std::unique_ptr<XmlAttribute> attribute) {
  if (!attribute) return nullptr;
  attribute->parent = this;
  attributes_.push_back(std::move(attribute));
  return attributes_.back().get();
}

const wchar_t* XmlDocument::Parse(const wchar_t* text, XmlParseOptions* options) {
  // Everything from an earlier parse is dropped first, even when text is null.
  ClearChildren();
  ClearAttributes();
  if (!text) return nullptr;
  // Falls back to this document's options, not the process default.
  XmlParser parser(text, options ? *options : this->options);
  auto root = std::make_unique<XmlNode>(XmlNodeKind::Element);
  // Setting these before parsing sends sections and instructions around the root to the document
  // without stopping the scan, and lets the root's descendants inherit the document.
  root->parent = this;
  root->document = this;
  // r stays valid after root is moved into children_, since only ownership moves.
  XmlNode& r = *root;
  const wchar_t* p = parser.Element(r, text, 1);
  // Nodes already appended to the document ahead of the root, such as a leading comment, remain.
  if (!p) return nullptr;  // the half-built root goes with `root`
  // An unnamed root (no element found) is not kept; root frees it when the function returns.
  if (!r.name.empty()) AppendChild(std::move(root));
  // Instructions, comments and CDATA sections after the root belong to the
  // document (the root's parent), so the scan never stops early here.
  bool stop = false;
  return parser.OtherNodes(r, p, &stop);
}

XmlNode* XmlDocument::Root() const {
  // Skips leading comments and instructions, which are also children.
  for (XmlNode* c : Children()) {
    if (c->kind == XmlNodeKind::Element) return c;
  }
  return nullptr;
}
