/*
 * Tests the two exception classes. Basalt::BaseException builds its message from a printf-style
 * format and keeps the file, line and error code. The global ::BaseException has a full text that
 * joins the file and line, or a function name, with the message, and its message and function name
 * can be extended afterwards. Both classes replace a message whose format is invalid with a fixed
 * text instead of failing. On Windows the tests also check the two forms of the system's error
 * text.
 */
#include "foundation/exception.h"

#include <gtest/gtest.h>

namespace {

TEST(BasaltBaseException, CarriesFileLineMessageAndCode) {
  try {
    // BASALT_THROW takes the code first, then a format and its arguments; the expected message
    // below is this format filled in, and FAIL is reached only if nothing is thrown.
    BASALT_THROW(5, L"Cannot open %s (%d)", L"file.txt", 3);
    FAIL();
  } catch (const Basalt::BaseException& e) {
    EXPECT_EQ(e.GetMessage(), L"Cannot open file.txt (3)");
    EXPECT_EQ(e.GetError(), 5);
    // The expected file is this test's relative path, so the name the macro records must match it
    // exactly.
    EXPECT_EQ(e.File(), L"foundation/exception_test.cpp");
    EXPECT_GT(e.Line(), 0);
  }
}

TEST(BasaltBaseException, BadFormatStillNamesFileAndLine) {
  Basalt::BaseException e(L"engine/x.cpp", 77, -1, L"broken %y format");
  // An invalid conversion does not throw; the message becomes a fixed text naming the file and
  // line, prefixed with the class name.
  EXPECT_EQ(e.GetMessage(), L"BaseException() - Invalid message format. file = (engine/x.cpp), line = 77");
}

TEST(BasaltBaseException, PlainMessageIsKeptVerbatim) {
  // With the message before the code, the text is not treated as a format, so its percent signs
  // stay as written.
  Basalt::BaseException e(L"a.cpp", 1, L"100% literal %s", -1);
  EXPECT_EQ(e.GetMessage(), L"100% literal %s");
  EXPECT_EQ(e.GetError(), -1);
}

TEST(PathBaseException, FullTextWithoutAndWithFunction) {
  ::BaseException plain(L"p.cpp", 12, L"bad path", 2);
  // Without a function name the full text starts with the file and line; with one, below, it is
  // the function name, a dash and the message.
  EXPECT_EQ(plain.GetFullText(), L"Exception on File = (p.cpp), line = (12): bad path");

  ::BaseException named(L"p.cpp", 12, 2, L"CPath::Append", L"cannot add %s", L"x");
  EXPECT_EQ(named.GetFullText(), L"CPath::Append - cannot add x");
}

TEST(PathBaseException, AddMessageAndFunction) {
  ::BaseException e(L"p.cpp", 1, L"middle", 0);
  // AddMessage with true prepends and with false appends the formatted text; a bad format prepends
  // or appends a fixed notice instead, as the next lines show.
  e.AddMessage(true, L"[%d] ", 1);
  e.AddMessage(false, L" [%s]", L"end");
  EXPECT_EQ(e.message(), L"[1] middle [end]");

  e.AddMessage(true, L"%y");
  EXPECT_EQ(e.message(), L"Invalid message format[1] middle [end]");
  e.AddMessage(false, L"%y");
  EXPECT_EQ(e.message(), L"Invalid message format[1] middle [end], Invalid message format description was added");

  // AddFunction works the same way: F1 is appended, then G:: is prepended, giving G::F1; a bad
  // format replaces the whole function name with a notice that quotes the raw format.
  e.AddFunction(false, L"F%d", 1);
  e.AddFunction(true, L"G::");
  EXPECT_EQ(e.function(), L"G::F1");
  e.AddFunction(false, L"bad %y");
  EXPECT_EQ(e.function(), L"BaseException::AddFunction() - Invalid message format. (bad %y)");
}

TEST(PathBaseException, BadFormatInConstructor) {
  ::BaseException e(L"p.cpp", 9, 0, L"f", L"%");
  // A dangling % in the constructor gives the notice with file and line but without the class-name
  // prefix that Basalt::BaseException adds.
  EXPECT_EQ(e.message(), L"Invalid message format. file = (p.cpp), line = 9");
}

#ifdef _WIN32
TEST(OSErrorText, OneLineFormEndsBeforeTheLineBreak) {
  const std::wstring full = Basalt::BaseException::FormatOSError(5);
  const std::wstring line = ::BaseException::FormatOSErrorLine(5);
  // The full form is the 18-character prefix followed by the system text with its line break; the
  // one-line form must be the start of it, cut before the first break.
  ASSERT_EQ(full.compare(0, 18, L"Windows OS Error: "), 0);
  EXPECT_NE(full.find(L'\n'), std::wstring::npos) << "the system text keeps its line break";
  EXPECT_EQ(line.find(L'\n'), std::wstring::npos);
  EXPECT_EQ(line.find(L'\r'), std::wstring::npos);
  EXPECT_EQ(full.compare(0, line.size(), line), 0);
  EXPECT_GT(line.size(), 18u);
}

TEST(OSErrorText, UnknownCodeGivesItsDigits) {
  // For a code the system has no text for, the one-line form falls back to the decimal digits
  // without the prefix, while the full form is the bare prefix.
  EXPECT_EQ(::BaseException::FormatOSErrorLine(0x2badbeef), L"732806895");
  EXPECT_EQ(Basalt::BaseException::FormatOSError(0x2badbeef), L"Windows OS Error: ");
}
#endif

}  // namespace
