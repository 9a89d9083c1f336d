/*
 * Checks the parser's lenient behaviour case by case. Table-driven suites compare a compact dump
 * of the parsed tree, or the recorded first error, with expected values. Single tests cover the
 * returned position, error stickiness on shared options, the depth limit, re-parsing, option
 * switches, lookups, document parsing and the entity table. Most tests give each parse its own
 * XmlParseOptions so recorded errors stay separate; one deliberately uses the process default.
 */
#include "config/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A compact picture of a tree: name(attr=value,...)"value"{child;child}.
std::wstring Dump(const XmlNode& node) {
  // Names and values are written as stored, with no escaping of embedded quotes, so say "hi"
  // appears raw between the value's quotes.
  std::wstring out = node.name;
  if (!node.Attributes().empty()) {
    out += L"(";
    // Attributes appear in stored order with duplicates included, as in a(x=1,x=2).
    for (size_t i = 0; i < node.Attributes().size(); ++i) {
      if (i) out += L",";
      out += node.Attributes()[i]->name + L"=" + node.Attributes()[i]->value;
    }
    out += L")";
  }
  out += L"\"" + node.value + L"\"";
  // Children recurse in order, separated by ';'; a childless node gets no braces.
  if (node.ChildCount()) {
    out += L"{";
    for (int i = 0; i < node.ChildCount(); ++i) {
      if (i) out += L";";
      out += Dump(*node.ChildAt(i));
    }
    out += L"}";
  }
  return out;
}

// One input text and its expected Dump.
struct TreeCase {
  const wchar_t* text;
  const wchar_t* tree;
};

class XmlParseTree : public testing::TestWithParam<TreeCase> {};

TEST_P(XmlParseTree, BuildsTheTree) {
  XmlParseOptions options;
  XmlNode node;
  // Fresh options for each case, so errorOccurred reflects only this parse.
  const wchar_t* end = node.Parse(GetParam().text, &options);
  ASSERT_NE(end, nullptr) << GetParam().text;
  EXPECT_EQ(Dump(node), GetParam().tree) << GetParam().text;
  // Leniency cases must pass without recording any error, not merely return non-null.
  EXPECT_FALSE(options.errorOccurred);
}

// In "<a> <b/>tail</a>" the value " " is blank, so "tail" replaces it; in the "\r\n\t" case the
// line break is not blank and blocks later text. In "<a v='it\'s'/>" the backslash keeps the quote
// from ending the value and is then removed.
INSTANTIATE_TEST_SUITE_P(
    Leniency, XmlParseTree,
    testing::Values(
        // Element text: kept untrimmed, taken only while the value is blank.
        TreeCase{L"<a>\r\n\t<b>x</b>\r\n\t<c/>\r\n</a>", L"a\"\r\n\t\"{b\"x\";c\"\"}"},
        TreeCase{L"<a><b>x</b>tail</a>", L"a\"tail\"{b\"x\"}"},
        TreeCase{L"<a>head<b/>tail</a>", L"a\"head\"{b\"\"}"},
        TreeCase{L"<a> <b/>tail</a>", L"a\"tail\"{b\"\"}"},
        TreeCase{L"<a>x", L"a\"x\""},
        TreeCase{L"<a><b>x", L"a\"\"{b\"x\"}"},
        // An end tag's name ends at a space; the ">" after it is text of the parent.
        TreeCase{L"<a><Name>Product</Name >rest</a>", L"a\">rest\"{Name\"Product\"}"},
        // Attributes: quotes, bare values, names without values, duplicates.
        TreeCase{L"<a x='1' y='2' z=3 w >", L"a(x=1,y=2,z=3,w=)\"\""},
        TreeCase{L"<a x = \"1\" x=\"2\"/>", L"a(x=1,x=2)\"\""},
        TreeCase{L"<a x=1>t</a>", L"a(x=1)\"t\""},
        TreeCase{L"<a\tx=\"1\">t</a>", L"a(x=1)\"t\""},
        TreeCase{L"<a v=\"say \\\"hi\\\"\"/>", L"a(v=say \"hi\")\"\""},
        TreeCase{L"<a v='it\\'s'/>", L"a(v=it's)\"\""},
        // Escape character: one backslash vanishes, two give one.
        TreeCase{L"<a p=\"C:\\dir\">C:\\dir</a>", L"a(p=C:dir)\"C:dir\""},
        TreeCase{L"<a p=\"C:\\\\dir\">C:\\\\dir\\n</a>", L"a(p=C:\\dir)\"C:\\dirn\""},
        TreeCase{L"<a>x\\<y</a>", L"a\"x<y\""},
        // Entities: only the table's references, in text and attributes.
        TreeCase{L"<a>a &amp; b &lt; c &foo; d</a>", L"a\"a & b < c &foo; d\""},
        TreeCase{L"<a u=\"x?p=1&amp;q=&quot;2&quot;&subproduct=3\">&ampx &#65;</a>",
                 L"a(u=x?p=1&q=\"2\"&subproduct=3)\"&ampx &#65;\""},
        // Comments and CDATA sections become children in document order.
        TreeCase{L"<a><!--note--><b/></a>", L"a\"\"{#COMMENT\"note\";b\"\"}"},
        TreeCase{L"<a>x<!-- <b> &amp; --></a>", L"a\"x\"{#COMMENT\" <b> &amp; \"}"},
        TreeCase{L"<a><![CDATA[<x>&amp;\\]]></a>", L"a\"\"{#CDATA\"<x>&amp;\\\"}"},
        TreeCase{L"<a><b><!--deep--></b></a>", L"a\"\"{b\"\"{#COMMENT\"deep\"}}"},
        TreeCase{L"<a><!--never closed", L"a\"\"{#COMMENT\"never closed\"}"},
        // At the top, without parent or document, sections are skipped.
        TreeCase{L"<!--c--> <a/>", L"a\"\""},
        TreeCase{L"<!--c-->text<a/>", L"a\"\""},
        TreeCase{L"<?xml version=\"1.0\"?>\n<a/>", L"a\"\""},
        // Whatever follows the element is ignored.
        TreeCase{L"<a/>trailing <b>", L"a\"\""},
        TreeCase{L"  text before <a>x</a>", L"a\"x\""}));

// Input, expected errorCode and exact errorText; None stands for a failure that records nothing.
struct FailureCase {
  const wchar_t* text;
  XmlParseError code;
  const wchar_t* message;
};

class XmlParseFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(XmlParseFailure, FailsWithTheCodedErrorOrNone) {
  XmlParseOptions options;
  XmlNode node;
  // Every case returns null; only coded failures set errorOccurred.
  EXPECT_EQ(node.Parse(GetParam().text, &options), nullptr) << GetParam().text;
  EXPECT_EQ(options.errorCode, GetParam().code) << GetParam().text;
  EXPECT_EQ(options.errorText, GetParam().message) << GetParam().text;
  EXPECT_EQ(options.errorOccurred, GetParam().code != XmlParseError::None);
  if (options.errorOccurred) {
    // The offset must fall within the text, its end included.
    EXPECT_GE(options.errorPosition, 0);
    EXPECT_LE(options.errorPosition, static_cast<std::ptrdiff_t>(std::wcslen(GetParam().text)));
  }
}

// Silent cases have no '<' at all, or a start tag cut off where Attributes reaches the end. "<a
// w>x</a>" finds no space or '=' after the bare name, and "</a" lacks the space or '>' that ends
// an end-tag name.
INSTANTIATE_TEST_SUITE_P(
    Errors, XmlParseFailure,
    testing::Values(
        FailureCase{L"no markup at all", XmlParseError::None, L""},
        FailureCase{L"", XmlParseError::None, L""},
        FailureCase{L"<a", XmlParseError::None, L""},
        FailureCase{L"<a ", XmlParseError::None, L""},
        FailureCase{L"<a x='1'", XmlParseError::None, L""},
        FailureCase{L"<a w>x</a>", XmlParseError::BadAttribute, L"<a> attribute has error "},
        FailureCase{L"<a><b x></b></a>", XmlParseError::BadAttribute, L"<b> attribute has error "},
        FailureCase{L"<a/x>", XmlParseError::UnclosedEmptyTag, L"Element must be closed."},
        FailureCase{L"<a>x</a", XmlParseError::UnclosedEndTag, L"it must be closed with </a>"},
        FailureCase{L"<a></", XmlParseError::UnclosedEndTag, L"it must be closed with </a>"},
        FailureCase{L"<a></b>", XmlParseError::MismatchedEndTag, L"'<a> ... </b>' is not wel-formed."},
        FailureCase{L"<a><b></c></a>", XmlParseError::MismatchedEndTag, L"'<b> ... </c>' is not wel-formed."},
        FailureCase{L"<Name>x</name>", XmlParseError::MismatchedEndTag, L"'<Name> ... </name>' is not wel-formed."}));

TEST(XmlParse, TextStartingWithAnEndTagLeavesTheNodeNameless) {
  XmlParseOptions options;
  XmlNode node;
  const wchar_t* text = L"  </x>";
  // Offset 2 is the '<' after the two leading spaces; with no enclosing caller, the parse just
  // ends there.
  EXPECT_EQ(node.Parse(text, &options), text + 2);
  EXPECT_TRUE(node.name.empty());
  EXPECT_FALSE(options.errorOccurred);
}

TEST(XmlParse, ParseReturnsThePositionAfterTheElement) {
  XmlParseOptions options;
  XmlNode node;
  const wchar_t* text = L"<a><b/></a>rest";
  // 11 is the length of "<a><b/></a>", so "rest" is left unread.
  EXPECT_EQ(node.Parse(text, &options), text + 11);
  const wchar_t* open = L"<a>x";
  // An element still open at the end returns the end, offset 4.
  EXPECT_EQ(node.Parse(open, &options), open + 4);
}

TEST(XmlParse, MismatchedEndTagsCanBeTolerated) {
  XmlParseOptions options;
  options.tolerateMismatchedEndTags = true;
  XmlNode node;
  // </b> is skipped inside a, so x stays a's value and c is its only child.
  ASSERT_NE(node.Parse(L"<a>x</b><c>y</c></a>", &options), nullptr);
  EXPECT_EQ(Dump(node), L"a\"x\"{c\"y\"}");
  EXPECT_FALSE(options.errorOccurred);
}

TEST(XmlParse, OnlyTheFirstErrorIsRecorded) {
  XmlParseOptions options;
  XmlNode node;
  // Three parses share one options object: the first failure is recorded, and neither the second
  // failure nor the success replaces it.
  EXPECT_EQ(node.Parse(L"<a></b>", &options), nullptr);
  EXPECT_EQ(node.Parse(L"<a/x>", &options), nullptr);
  EXPECT_EQ(node.Parse(L"<a>ok</a>", &options) != nullptr, true);
  EXPECT_EQ(options.errorCode, XmlParseError::MismatchedEndTag);
  EXPECT_EQ(options.errorText, L"'<a> ... </b>' is not wel-formed.");
  EXPECT_TRUE(options.errorOccurred);
}

TEST(XmlParse, TheDefaultOptionsKeepTheProcessFirstError) {
  XmlParseOptions& defaults = DefaultXmlParseOptions();
  XmlNode node;
  // Parses without options write to DefaultXmlParseOptions. Another test in the process may
  // already have set its first error, so the test captures whatever is there and checks only that
  // a later failure leaves it unchanged.
  EXPECT_EQ(node.Parse(L"<a w>"), nullptr);
  ASSERT_TRUE(defaults.errorOccurred);
  const XmlParseError code = defaults.errorCode;
  const std::wstring text = defaults.errorText;
  EXPECT_EQ(node.Parse(L"<a></b>"), nullptr);
  EXPECT_EQ(defaults.errorCode, code);
  EXPECT_EQ(defaults.errorText, text);
}

TEST(XmlParse, NodesBuiltBeforeAFailureStay) {
  XmlParseOptions options;
  XmlNode node;
  // c is appended to a even though its own parse failed at </d>, and b stays ahead of it.
  EXPECT_EQ(node.Parse(L"<a><b/><c>t</d></a>", &options), nullptr);
  EXPECT_EQ(Dump(node), L"a\"\"{b\"\";c\"t\"}");
}

TEST(XmlParse, ReparsingReplacesChildrenButKeepsANonBlankValue) {
  XmlParseOptions options;
  XmlNode node;
  ASSERT_NE(node.Parse(L"<a x='1'>first<b/></a>", &options), nullptr);
  // The second parse clears a's child and x attribute and renames the node to c, but "first" is
  // not blank, so "second" is never read.
  ASSERT_NE(node.Parse(L"<c>second<d/></c>", &options), nullptr);
  // The value is read only while it is blank, so the first text stays.
  EXPECT_EQ(Dump(node), L"c\"first\"{d\"\"}");
}

TEST(XmlParse, NestingIsLimited) {
  // Builds depth nested <e> elements around "x".
  auto nested = [](int depth) {
    std::wstring text;
    for (int i = 0; i < depth; ++i) text += L"<e>";
    text += L"x";
    for (int i = 0; i < depth; ++i) text += L"</e>";
    return text;
  };
  XmlParseOptions options;
  XmlNode node;
  EXPECT_NE(node.Parse(nested(kXmlMaxDepth).c_str(), &options), nullptr);
  const XmlNode* n = &node;
  // Counting starts at 1 for node itself, then follows first children down to the innermost
  // element.
  int depth = 1;
  while (n->ChildCount()) {
    n = n->ChildAt(0);
    ++depth;
  }
  EXPECT_EQ(depth, kXmlMaxDepth);
  EXPECT_EQ(n->value, L"x");

  // One level more returns null.
  EXPECT_EQ(node.Parse(nested(kXmlMaxDepth + 1).c_str(), &options), nullptr);
  // A hostile answer far deeper than any real document fails the same way,
  // without running out of stack.
  std::wstring deep;
  // 200000 unclosed start tags: the depth check stops the recursion at level kXmlMaxDepth + 1,
  // long before the end of the text is reached.
  for (int i = 0; i < 200000; ++i) deep += L"<e>";
  EXPECT_EQ(node.Parse(deep.c_str(), &options), nullptr);
  // Depth failures record no error code.
  EXPECT_FALSE(options.errorOccurred);
}

TEST(XmlParse, TreeParsedIntoAnElementIsElementThroughout) {
  XmlParseOptions options;
  XmlNode node;
  ASSERT_NE(node.Parse(L"<a><b><c/></b></a>", &options), nullptr);
  const XmlNode* c = node.ChildAt(0)->ChildAt(0);
  EXPECT_EQ(c->kind, XmlNodeKind::Element);
  EXPECT_EQ(c->parent, node.ChildAt(0));
  // Parsed without a document, every node's document stays null, and children inherit Element kind
  // from the top node.
  EXPECT_EQ(c->document, nullptr);
}

TEST(XmlParseOptions, TrimEscapeAndDecodingAreOptional) {
  XmlParseOptions options;
  options.trimText = true;
  options.escapeChar = 0;
  options.decodeEntities = false;
  XmlNode node;
  ASSERT_NE(node.Parse(L"<a v=\"  C:\\x &amp; \">  C:\\y &lt;  <b v='   '>   </b></a>", &options), nullptr);
  // With trimming on, escape off and decoding off, the backslashes and entity references stay, the
  // outer spaces go, and all-space values become empty.
  EXPECT_EQ(Dump(node), L"a(v=C:\\x &amp;)\"C:\\y &lt;\"{b(v=)\"\"}");
}

TEST(XmlParseOptions, AnotherEscapeCharacter) {
  XmlParseOptions options;
  options.escapeChar = L'^';
  XmlNode node;
  // Backslash is an ordinary character here; "^^" gives "^" and a lone "^" vanishes.
  ASSERT_NE(node.Parse(L"<a>C:\\x^^y^z</a>", &options), nullptr);
  EXPECT_EQ(node.value, L"C:\\x^yz");
}

TEST(XmlLookup, ByExactNameAmongDirectChildren) {
  XmlParseOptions options;
  XmlNode node;
  ASSERT_NE(node.Parse(L"<r a='1' a='2' b=''><Name>x</Name><Empty/><Name>y</Name><in><deep/></in></r>", &options),
            nullptr);
  // Name matching is case-sensitive.
  EXPECT_EQ(node.FindChild(L"name"), nullptr);
  ASSERT_NE(node.FindChild(L"Name"), nullptr);
  EXPECT_EQ(node.FindChild(L"Name")->value, L"x");
  // Only direct children are searched, and deep sits under in.
  EXPECT_EQ(node.FindChild(L"deep"), nullptr);
  // An empty child gives a pointer to an empty string; a missing child gives null.
  ASSERT_NE(node.ChildValue(L"Empty"), nullptr);
  EXPECT_EQ(*node.ChildValue(L"Empty"), L"");
  EXPECT_EQ(node.ChildValue(L"Missing"), nullptr);
  const auto names = node.ChildrenNamed(L"Name");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1]->value, L"y");
  EXPECT_EQ(node.Children().size(), 4u);
  EXPECT_EQ(node.ChildCount(), 4);
  EXPECT_EQ(node.ChildAt(-1), nullptr);
  EXPECT_EQ(node.ChildAt(4), nullptr);
  EXPECT_EQ(node.ChildAt(3)->name, L"in");
  ASSERT_NE(node.AttributeValue(L"a"), nullptr);
  // With duplicate attributes, the first one wins the lookup.
  EXPECT_EQ(*node.AttributeValue(L"a"), L"1");
  EXPECT_EQ(*node.AttributeValue(L"b"), L"");
  EXPECT_EQ(node.AttributeValue(L"A"), nullptr);
  EXPECT_EQ(node.FindAttribute(L"b")->parent, &node);
}

TEST(XmlDocumentParse, CollectsWhatStandsAroundTheRoot) {
  XmlDocument doc;
  // Expected document children are the head comment, pi, root, the tail comment and the CDATA
  // section; the comment inside root goes to root instead.
  const wchar_t* text = L"<!--head--><?pi a='1' b=\"2\"?><root><x/><!--in--></root> <!--tail--><![CDATA[c]]>";
  ASSERT_NE(doc.Parse(text), nullptr);
  ASSERT_EQ(doc.ChildCount(), 5);
  EXPECT_EQ(doc.ChildAt(0)->kind, XmlNodeKind::Comment);
  EXPECT_EQ(doc.ChildAt(0)->value, L"head");
  const XmlNode* pi = doc.ChildAt(1);
  EXPECT_EQ(pi->kind, XmlNodeKind::ProcessingInstruction);
  EXPECT_EQ(Dump(*pi), L"pi(a=1,b=2)\"\"");
  ASSERT_EQ(doc.Root(), doc.ChildAt(2));
  // x and the "in" comment are root's children, in document order.
  EXPECT_EQ(Dump(*doc.Root()), L"root\"\"{x\"\";#COMMENT\"in\"}");
  EXPECT_EQ(doc.Root()->parent, &doc);
  EXPECT_EQ(doc.Root()->ChildAt(0)->document, &doc);
  EXPECT_EQ(doc.Root()->kind, XmlNodeKind::Element);
  EXPECT_EQ(doc.ChildAt(3)->value, L"tail");
  EXPECT_EQ(doc.ChildAt(4)->kind, XmlNodeKind::CData);
  // Document::Parse without options records into doc.options.
  EXPECT_FALSE(doc.options.errorOccurred);
}

TEST(XmlDocumentParse, FailureDropsTheHalfBuiltRoot) {
  XmlDocument doc;
  // The mismatch at </y> deletes the root, so Root finds nothing, and the error lands in
  // doc.options.
  EXPECT_EQ(doc.Parse(L"<root><x/></y></root>"), nullptr);
  EXPECT_EQ(doc.Root(), nullptr);
  EXPECT_EQ(doc.options.errorCode, XmlParseError::MismatchedEndTag);
}

TEST(XmlEntities, DecodeAndEncodeWithTheTable) {
  const XmlEntityTable& table = XmlEntityTable::Default();
  // "&amp;amp;" decodes once to "&amp;"; "&amp" without ';' and "&AMP;" are kept, since matching
  // is exact.
  EXPECT_EQ(table.DecodeEntities(L"&lt;a href=&quot;x&apos;&quot;&gt; &amp;amp; &amp &AMP;"),
            L"<a href=\"x'\"> &amp; &amp &AMP;");
  // Every table character is encoded, including '&' and both quote kinds.
  EXPECT_EQ(table.EncodeEntities(L"<a x=\"1\" y='2'>&</a>"),
            L"&lt;a x=&quot;1&quot; y=&apos;2&apos;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(table.EncodeEntities(L"plain"), L"plain");
  // Entries are tried in order; the first that matches wins.
  const XmlEntityTable custom({{L'1', L"&x"}, {L'2', L"&xy"}});
  // "&x" is listed first, so at "&xy" it wins over "&xy" and leaves 'y' as text, giving "1y1".
  EXPECT_EQ(custom.DecodeEntities(L"&xy&x"), L"1y1");
}

}  // namespace
