// Raw text into the XML parser, with every combination of the parse options.
// The first byte picks the options; the rest is UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/xml.h"
#include "foundation/strings.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every node must be reachable consistently: parents point back, nesting
// stays within the limit, lookups find what the child list holds.
void Walk(const XmlNode& node, int depth) {
  Check(depth <= kXmlMaxDepth + 1);
  for (int i = 0; i < node.ChildCount(); ++i) {
    const XmlNode* child = node.ChildAt(i);
    Check(child && child->parent == &node);
    Check(node.FindChild(child->name) != nullptr);
    Walk(*child, depth + 1);
  }
  for (const auto& a : node.Attributes()) {
    Check(a->parent == &node);
    Check(node.AttributeValue(a->name) != nullptr);
  }
  (void)XmlEntityTable::Default().EncodeEntities(node.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::wstring text = Basalt::Utf8ToWide(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const wchar_t* begin = text.c_str();
  const wchar_t* end = begin + std::char_traits<wchar_t>::length(begin);

  XmlParseOptions options;
  options.trimText = (mode & 1) != 0;
  options.decodeEntities = (mode & 2) == 0;
  options.escapeChar = (mode & 4) ? 0 : L'\\';
  options.tolerateMismatchedEndTags = (mode & 8) != 0;

  const wchar_t* after;
  if (mode & 16) {
    XmlDocument document;
    after = document.Parse(begin, &options);
    Walk(document, 0);
  } else {
    XmlNode node;
    after = node.Parse(begin, &options);
    Walk(node, 1);
  }
  Check(after == nullptr || (after >= begin && after <= end));
  if (options.errorOccurred) {
    Check(after == nullptr);  // a coded error always fails the parse
    Check(options.errorCode != XmlParseError::None && !options.errorText.empty());
    Check(options.errorPosition >= 0 && options.errorPosition <= end - begin);
  } else {
    Check(options.errorCode == XmlParseError::None);
  }
  return 0;
}
