/*
 * Builds a <Trust> element from a set of pins and splices it into a product manifest's text by
 * scanning tags, without a full XML parse. PutTrustElement decodes the UTF-8 and sets any
 * byte-order mark aside. RootChildren lists the root's direct children and finds the root's end
 * tag, then edits run from the end backwards: the first Trust child is replaced in place, and the
 * other Trust children are removed, as are InstallerSHA256 children when the installer is pinned.
 * With no Trust child, the root is scanned again and the element goes before its end tag. SamePins
 * compares pins and DescribePins lists them.
 */
#include "tools/trustelement.h"

#include <algorithm>
#include <vector>

#include "config/xml.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "tools/manifestcheck.h"

namespace {

// An attribute value as the stub's XML reader gets it back: its escape
// character doubled first, then the entities.
std::wstring AttributeText(const std::wstring& value) {
  // Backslashes are doubled before entity encoding, so a subject holding `D\E` becomes `D\\E` and
  // is then passed to the entity step.
  std::wstring escaped;
  for (wchar_t c : value) {
    if (c == L'\\') escaped += L'\\';
    escaped += c;
  }
  return XmlEntityTable::Default().EncodeEntities(escaped);
}

// A pin with no size is written as size="0", through value_or.
std::wstring FilePinText(const wchar_t* name, const FilePin& pin) {
  return Basalt::FormatW(L"<%s sha256=\"%s\" size=\"%I64u\"/>", name, pin.sha256.c_str(),
                         static_cast<unsigned long long>(pin.size.value_or(0)));
}

// Only space, tab and CR count as blank, so a line ending in CRLF still counts as blank. An empty
// range is blank.
bool IsBlankRun(const std::wstring& text, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != L' ' && text[i] != L'\t' && text[i] != L'\r') return false;
  }
  return true;
}

size_t LineStart(const std::wstring& text, size_t at) {
  // The `at == 0` guard keeps `at - 1` from wrapping. For "ab\n  <X" with at 5, rfind from 4 finds
  // the '\n' at 2, giving 3.
  const size_t lineFeed = at == 0 ? std::wstring::npos : text.rfind(L'\n', at - 1);
  return lineFeed == std::wstring::npos ? 0 : lineFeed + 1;
}

// The end (past ">") of the tag at `at`; quoted values, with the reader's
// escape character, may hold ">". npos when the text ends first.
size_t TagEnd(const std::wstring& text, size_t at) {
  // Scanning starts after the '<'. Inside a quoted value a backslash skips the next character, so
  // an escaped quote does not end the value. An unclosed quote runs to the end of the text and
  // gives npos.
  for (size_t i = at + 1; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'"' || c == L'\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == L'\\') ++i;
      }
    } else if (c == L'>') {
      return i + 1;
    }
  }
  return std::wstring::npos;
}

std::wstring TagName(const std::wstring& text, size_t at) {
  size_t end = at + 1;
  while (end < text.size() && std::wstring(L" \t\r\n/>").find(text[end]) == std::wstring::npos) ++end;
  return text.substr(at + 1, end - at - 1);
}

// `begin` is the offset of the start tag's '<'. `end` is the offset just past the '>' of its end
// tag, or of the tag itself when it is empty.
struct Child {
  std::wstring name;
  size_t begin;
  size_t end;
};

// The root's direct child elements and where the root's end tag starts.
bool RootChildren(const std::wstring& text, std::vector<Child>& children, size_t& rootEnd) {
  // The scan starts at the first '\n', so tags on the first line are never counted. A text with no
  // '\n' is scanned from 0.
  const size_t lineFeed = text.find(L'\n');  // the stub skips the declaration line
  size_t at = lineFeed == std::wstring::npos ? 0 : lineFeed;
  int depth = 0;
  Child open;
  while ((at = text.find(L'<', at)) != std::wstring::npos) {
    // A returned position past `at` means the text there is jumped over whole, so a commented-out
    // "<Trust/>" is not counted as an element.
    const size_t skipped = SkipXmlSection(text, at);
    if (skipped != at) {
      at = skipped;
      continue;
    }
    const size_t end = TagEnd(text, at);
    if (end == std::wstring::npos) return false;
    // At depth 1 after the decrement, the closing tag belongs to a direct child. That child's span
    // runs from `open.begin` to just past this end tag. At depth 0 the tag is the root's own end
    // tag.
    if (text.compare(at, 2, L"</") == 0) {
      --depth;
      if (depth == 0) {
        rootEnd = at;
        return true;
      }
      if (depth == 1) children.push_back(Child{open.name, open.begin, end});
    } else {
      // A self-closing root gives false because there is no end tag to insert before.
      const bool empty = text[end - 2] == L'/';
      if (depth == 0 && empty) return false;  // a root with no room for children
      if (depth == 1) {
        // Only depth-1 start tags are recorded, so a Trust nested inside another child is left
        // alone.
        open = Child{TagName(text, at), at, end};
        if (empty) children.push_back(open);
      }
      if (!empty) ++depth;
    }
    at = end;
  }
  // The text ended before the root's end tag.
  return false;
}

// Removes [begin, end), and the whole line when nothing else stands on it.
void RemoveSpan(std::wstring& text, size_t begin, size_t end) {
  const size_t lineStart = LineStart(text, begin);
  size_t lineEnd = text.find(L'\n', end);
  if (lineEnd == std::wstring::npos) lineEnd = text.size();
  // The whole line is removed when only blanks surround the span on it. For "  <Trust/>\r\n", the
  // erase takes the line with its '\n'. The min covers a last line with no '\n'.
  if (IsBlankRun(text, lineStart, begin) && IsBlankRun(text, end, lineEnd)) {
    text.erase(lineStart, std::min(lineEnd + 1, text.size()) - lineStart);
  } else {
    text.erase(begin, end - begin);
  }
}

std::wstring WithLineEnds(std::wstring text, const std::wstring& lineEnd) {
  // Any other line end replaces each '\n', so "\r\n" doubles no existing CR because the built text
  // holds only '\n'.
  if (lineEnd == L"\n") return text;
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\n') out += lineEnd;
    else out += c;
  }
  return out;
}

}  // namespace

// The first line carries no indentation, since the caller places it. Children follow in a fixed
// order: Installer, InstallHandler, then the signers in their order. Only the subject goes through
// AttributeText.
std::wstring TrustElementText(const TrustPins& pins, const std::wstring& indent) {
  const std::wstring inner = indent + L"  ";
  std::wstring text = L"<Trust>\n";
  if (pins.installer) text += inner + FilePinText(L"Installer", *pins.installer) + L"\n";
  if (pins.installHandler) text += inner + FilePinText(L"InstallHandler", *pins.installHandler) + L"\n";
  for (const SignerIdentity& signer : pins.signers) {
    text += inner + L"<Signer thumbprint=\"" + signer.thumbprint + L"\" subject=\"" + AttributeText(signer.subject) +
            L"\"/>\n";
  }
  return text + indent + L"</Trust>";
}

bool PutTrustElement(const std::string& utf8, const TrustPins& pins, std::string& out, std::wstring& error) {
  const std::string bom = "\xEF\xBB\xBF";
  // On a text shorter than three bytes, compare just reports a mismatch, so an empty input is
  // handled.
  const bool hasBom = utf8.compare(0, bom.size(), bom) == 0;
  std::wstring text = Basalt::Utf8ToWide(hasBom ? utf8.substr(bom.size()) : utf8);
  std::vector<Child> children;
  size_t rootEnd = 0;
  if (!RootChildren(text, children, rootEnd)) {
    error = L"cannot find the product manifest's root element and its end tag";
    return false;
  }
  // One CRLF anywhere makes the whole inserted element use CRLF.
  const std::wstring lineEnd = text.find(L"\r\n") != std::wstring::npos ? L"\r\n" : L"\n";
  const auto isTrust = [](const Child& c) { return c.name == L"Trust"; };
  const auto first = std::find_if(children.begin(), children.end(), isTrust);
  // This is taken before the sort, so the replaced element is the first Trust child in document
  // order.
  const size_t firstBegin = first != children.end() ? first->begin : std::wstring::npos;

  // Edits from the end backwards, so earlier offsets stay right.
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.begin > b.begin; });
  bool replaced = false;
  for (const Child& child : children) {
    if (isTrust(child) && child.begin == firstBegin) {
      const size_t lineStart = LineStart(text, child.begin);
      const std::wstring indent =
          IsBlankRun(text, lineStart, child.begin) ? text.substr(lineStart, child.begin - lineStart) : L"  ";
      text.replace(child.begin, child.end - child.begin, WithLineEnds(TrustElementText(pins, indent), lineEnd));
      replaced = true;
    } else if (isTrust(child) || (child.name == L"InstallerSHA256" && pins.installer)) {
      RemoveSpan(text, child.begin, child.end);
    }
  }
  if (!replaced) {
    // Found again: the removals above moved it.
    std::vector<Child> again;
    if (!RootChildren(text, again, rootEnd)) {
      error = L"cannot find the product manifest's root element and its end tag";
      return false;
    }
    std::wstring indent = L"  ";
    // The new element takes the indentation of the root's first child. It falls back to two spaces
    // when there are no children or the first child shares its line.
    if (!again.empty()) {
      const size_t lineStart = LineStart(text, again.front().begin);
      if (IsBlankRun(text, lineStart, again.front().begin)) {
        indent = text.substr(lineStart, again.front().begin - lineStart);
      }
    }
    const std::wstring element = WithLineEnds(TrustElementText(pins, indent), lineEnd);
    const size_t lineStart = LineStart(text, rootEnd);
    // An end tag alone on its line gets the element as a full line above it. Otherwise a line
    // break goes before the element, so "<M><A>1</A></M>" becomes "<M><A>1</A>\n  <Trust>…\n</M>".
    if (IsBlankRun(text, lineStart, rootEnd)) {
      text.insert(lineStart, indent + element + lineEnd);
    } else {
      text.insert(rootEnd, lineEnd + indent + element + lineEnd);
    }
  }
  out = (hasBom ? bom : std::string()) + Basalt::WideToUtf8(text);
  return true;
}

bool SamePins(const TrustPins& a, const TrustPins& b) {
  const auto sameFile = [](const std::optional<FilePin>& x, const std::optional<FilePin>& y) {
    // Both pins absent counts as equal. Sizes compare as optionals, so a missing size differs from
    // a size of 0.
    return x.has_value() == y.has_value() && (!x || (x->sha256 == y->sha256 && x->size == y->size));
  };
  return sameFile(a.installer, b.installer) && sameFile(a.installHandler, b.installHandler) &&
         std::equal(a.signers.begin(), a.signers.end(), b.signers.begin(), b.signers.end(),
                    [](const SignerIdentity& x, const SignerIdentity& y) {
                      return x.thumbprint == y.thumbprint && x.subject == y.subject;
                    });
}

// Absent pins add nothing, so empty pins give an empty string. The size part appears only when a
// size is present, including ", 0 bytes".
std::wstring DescribePins(const TrustPins& pins) {
  std::wstring text;
  const auto file = [&text](const wchar_t* what, const std::optional<FilePin>& pin) {
    if (!pin) return;
    text += Basalt::FormatW(L"  %s: SHA-256 %s", what, pin->sha256.c_str());
    if (pin->size) text += Basalt::FormatW(L", %I64u bytes", static_cast<unsigned long long>(*pin->size));
    text += L"\n";
  };
  file(L"installer", pins.installer);
  file(L"install handler", pins.installHandler);
  for (const SignerIdentity& signer : pins.signers) {
    text += Basalt::FormatW(L"  signer: %s (SHA-256 thumbprint %s)\n", signer.subject.c_str(), signer.thumbprint.c_str());
  }
  return text;
}
