// The system's small XML reader: a lenient DOM parser over wide text.
//
// It reads the two embedded manifests and the update server's answer. It
// knows no namespaces, DTDs or encodings (the text is already wide and the
// callers drop the XML declaration line), accepts a document that simply ends
// inside an element, and fails only for a handful of malformed constructs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class XmlDocument;
class XmlNode;

enum class XmlNodeKind { Element = 0, ProcessingInstruction = 1, Comment = 2, CData = 3, Document = 4 };

// Only these failures carry a code; the others (no "<" at all, text ending
// inside a start tag, a document nested too deeply) fail silently.
enum class XmlParseError { None = 0, BadAttribute, UnclosedEmptyTag, UnclosedEndTag, MismatchedEndTag };

// Elements nest at most this deep. The parser recurses once per level and the
// update server's answer comes from the network, so a deeper text fails.
constexpr int kXmlMaxDepth = 256;

struct XmlEntity {
  wchar_t character;
  std::wstring reference;  // "&amp;" and the like, at most 9 characters
};

// Ordered: decoding tries the entries in this order at every position.
class XmlEntityTable {
 public:
  XmlEntityTable() = default;
  explicit XmlEntityTable(std::vector<XmlEntity> entries) : entries_(std::move(entries)) {}
  // & " ' < > in that order.
  static const XmlEntityTable& Default();

  // Replaces each reference in the table by its character; anything else,
  // numeric references included, is copied as it stands.
  std::wstring DecodeEntities(const std::wstring& text) const;
  // Replaces each character in the table by its reference.
  std::wstring EncodeEntities(const std::wstring& text) const;

  const std::vector<XmlEntity>& entries() const { return entries_; }

 private:
  std::vector<XmlEntity> entries_;
};

struct XmlParseOptions {
  bool trimText = false;
  bool decodeEntities = true;
  XmlEntityTable entities = XmlEntityTable::Default();
  wchar_t escapeChar = L'\\';  // 0 = none
  bool tolerateMismatchedEndTags = false;

  // The first error only: once set, later failures (in any parse using this
  // object) leave these fields alone, and nothing resets them.
  bool errorOccurred = false;
  std::ptrdiff_t errorPosition = -1;  // offset into the text given to Parse
  XmlParseError errorCode = XmlParseError::None;
  std::wstring errorText;
};

// The process-wide options every reader of the system parses with. Its error
// fields are the only state a parse writes outside its own tree; writing them
// is serialised inside the parser.
XmlParseOptions& DefaultXmlParseOptions();

class XmlAttribute {
 public:
  XmlAttribute() = default;
  XmlAttribute(std::wstring name, std::wstring value) : name(std::move(name)), value(std::move(value)) {}

  std::wstring name;
  std::wstring value;
  XmlNode* parent = nullptr;
};

// A node owns its children and attributes; deleting it deletes them.
class XmlNode {
 public:
  explicit XmlNode(XmlNodeKind kind = XmlNodeKind::Element) : kind(kind) {}
  XmlNode(std::wstring name, std::wstring value, XmlNodeKind kind = XmlNodeKind::Element)
      : name(std::move(name)), value(std::move(value)), kind(kind) {}
  virtual ~XmlNode();
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;

  // Parses one element, with everything inside it, from the first "<" of
  // `text` into this node (children and attributes are replaced; name and
  // value are overwritten only by non-empty text). Returns the position after
  // the element, or null on failure; what follows the element is ignored.
  // Null options mean DefaultXmlParseOptions().
  const wchar_t* Parse(const wchar_t* text, XmlParseOptions* options = nullptr);

  // Lookups compare whole names exactly and look at direct children only.
  XmlNode* FindChild(const std::wstring& childName) const;
  // Null when there is no such child (distinct from an empty value).
  const std::wstring* ChildValue(const std::wstring& childName) const;
  std::vector<XmlNode*> ChildrenNamed(const std::wstring& childName) const;
  std::vector<XmlNode*> Children() const;
  XmlNode* ChildAt(int index) const;
  int ChildCount() const { return static_cast<int>(children_.size()); }
  XmlAttribute* FindAttribute(const std::wstring& attributeName) const;
  const std::wstring* AttributeValue(const std::wstring& attributeName) const;
  const std::vector<std::unique_ptr<XmlAttribute>>& Attributes() const { return attributes_; }

  // Takes ownership; sets the child's parent and document.
  XmlNode* AppendChild(std::unique_ptr<XmlNode> child);
  // Takes ownership; sets the attribute's parent.
  XmlAttribute* AppendAttribute(std::unique_ptr<XmlAttribute> attribute);
  void ClearChildren() { children_.clear(); }
  void ClearAttributes() { attributes_.clear(); }

  std::wstring name;
  std::wstring value;
  XmlNode* parent = nullptr;
  XmlNodeKind kind;
  XmlDocument* document = nullptr;

 private:
  friend class XmlParser;
  std::vector<std::unique_ptr<XmlNode>> children_;
  std::vector<std::unique_ptr<XmlAttribute>> attributes_;
};

// A document node: it holds the root element and whatever processing
// instructions, comments and CDATA sections stand around it. The system's own
// readers parse straight into element nodes instead.
class XmlDocument : public XmlNode {
 public:
  XmlDocument() : XmlNode(XmlNodeKind::Document) {}

  // As XmlNode::Parse; null options mean this document's own options. On
  // failure the half-built root is deleted.
  const wchar_t* Parse(const wchar_t* text, XmlParseOptions* options = nullptr);
  // The first child element, or null.
  XmlNode* Root() const;

  XmlParseOptions options;
};
