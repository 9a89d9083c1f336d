/*
 * Unit tests for ParseStampCommand, run through a small helper that returns its result, the filled
 * command and the error together. They cover the stamp and --check file layouts, help, refused
 * command lines with their exact messages, the pin options, and "--" before file names that start
 * with a dash.
 */
#include "tools/stampcommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/strings.h"

namespace {

// One parse: ok is the return value; error only has meaning when ok is false.
struct Parsed {
  bool ok;
  StampCommand command;
  std::wstring error;
};

Parsed Parse(const std::vector<std::wstring>& args) {
  Parsed parsed;
  parsed.ok = ParseStampCommand(args, parsed.command, parsed.error);
  return parsed;
}

TEST(ParseStampCommand, StampsWithOrWithoutLanguages) {
  const Parsed three = Parse({L"in.exe", L"p.xml", L"out.exe"});
  ASSERT_TRUE(three.ok) << three.error;
  EXPECT_EQ(three.command.input, L"in.exe");
  EXPECT_EQ(three.command.productManifest, L"p.xml");
  EXPECT_EQ(three.command.languageManifest, L"");
  EXPECT_EQ(three.command.output, L"out.exe");
  EXPECT_FALSE(three.command.checkOnly);

  const Parsed four = Parse({L"--allow-fail-condition", L"in.exe", L"p.xml", L"l.xml", L"out.exe"});
  ASSERT_TRUE(four.ok) << four.error;
  EXPECT_EQ(four.command.languageManifest, L"l.xml");
  EXPECT_EQ(four.command.output, L"out.exe");
  EXPECT_TRUE(four.command.allowFailCondition);
}

TEST(ParseStampCommand, CheckTakesOnlyTheManifests) {
  const Parsed one = Parse({L"--check", L"p.xml"});
  ASSERT_TRUE(one.ok) << one.error;
  EXPECT_TRUE(one.command.checkOnly);
  EXPECT_EQ(one.command.productManifest, L"p.xml");
  // Options may come after the files: --check at the end still sets check mode.
  const Parsed two = Parse({L"p.xml", L"l.xml", L"--check"});
  ASSERT_TRUE(two.ok) << two.error;
  EXPECT_EQ(two.command.languageManifest, L"l.xml");
  // Check mode takes one or two files: none, or the three of a stamp, are refused.
  EXPECT_FALSE(Parse({L"--check"}).ok);
  EXPECT_FALSE(Parse({L"--check", L"in.exe", L"p.xml", L"out.exe"}).ok);
}

TEST(ParseStampCommand, HelpWinsOverEverythingElse) {
  for (const wchar_t* help : {L"--help", L"-h", L"/?"}) {
    // One file alone would make no command; help returns true before the file count is judged.
    const Parsed parsed = Parse({L"in.exe", help});
    EXPECT_TRUE(parsed.ok && parsed.command.help) << help;
  }
}

TEST(ParseStampCommand, RefusesWhatMakesNoCommand) {
  // In order: no files, one, two, five, an unknown option, and an empty name in the middle.
  const std::vector<std::vector<std::wstring>> wrong = {
      {}, {L"in.exe"}, {L"in.exe", L"out.exe"}, {L"a", L"b", L"c", L"d", L"e"}, {L"--frobnicate", L"a", L"b", L"c"},
      {L"in.exe", L"", L"out.exe"}};
  for (const auto& args : wrong) {
    const Parsed parsed = Parse(args);
    EXPECT_FALSE(parsed.ok) << args.size();
    EXPECT_FALSE(parsed.error.empty());
  }
  // The error names the unknown option as given.
  EXPECT_EQ(Parse({L"-x", L"a", L"b", L"c"}).error, L"unknown option -x");
}

TEST(ParseStampCommand, PinsGoWithAStamp) {
  struct Case {
    std::vector<std::wstring> args;
    std::wstring installer;
    std::wstring handler;
    std::vector<std::wstring> publishers;
  };
  // A pin may come before, after or between the files; --publisher collects its files in the order
  // given.
  const Case cases[] = {
      {{L"--installer", L"Setup.exe", L"in.exe", L"p.xml", L"out.exe"}, L"Setup.exe", L"", {}},
      {{L"in.exe", L"p.xml", L"out.exe", L"--install-handler", L"h.dll"}, L"", L"h.dll", {}},
      {{L"--publisher", L"a.pem", L"in.exe", L"--publisher", L"b.cer", L"p.xml", L"out.exe"}, L"", L"", {L"a.pem", L"b.cer"}},
      {{L"--installer", L"-odd.exe", L"--publisher", L"--check", L"in.exe", L"p.xml", L"l.xml", L"out.exe"},
       L"-odd.exe", L"", {L"--check"}},  // an option's file is taken as it stands
  };
  // In the last case "-odd.exe" becomes the installer and "--check" a publisher, so check mode
  // stays off and four files make a stamp with a language manifest.
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << Basalt::WideToUtf8(parsed.error);
    EXPECT_EQ(parsed.command.installer, c.installer);
    EXPECT_EQ(parsed.command.installHandler, c.handler);
    EXPECT_EQ(parsed.command.publishers, c.publishers);
    EXPECT_TRUE(parsed.command.Pins());
    EXPECT_FALSE(parsed.command.checkOnly);
    EXPECT_EQ(parsed.command.output, L"out.exe");
  }
  // Without any pin option, Pins() is false.
  EXPECT_FALSE(Parse({L"in.exe", L"p.xml", L"out.exe"}).command.Pins());
}

TEST(ParseStampCommand, RefusesPinsItCannotTake) {
  // Each case stops at its first problem: a missing or empty pin file, a repeated single pin, pins
  // with --check, and a pin that leaves only two files.
  const struct {
    std::vector<std::wstring> args;
    const wchar_t* error;
  } cases[] = {
      {{L"in.exe", L"p.xml", L"out.exe", L"--installer"}, L"--installer needs a file"},
      {{L"in.exe", L"p.xml", L"out.exe", L"--publisher", L""}, L"--publisher needs a file"},
      {{L"--installer", L"a.exe", L"--installer", L"b.exe", L"in.exe", L"p.xml", L"out.exe"},
       L"--installer given twice"},
      {{L"--install-handler", L"a.dll", L"--install-handler", L"a.dll", L"in.exe", L"p.xml", L"out.exe"},
       L"--install-handler given twice"},
      {{L"--check", L"--publisher", L"a.pem", L"p.xml"},
       L"--check writes nothing: --installer, --install-handler and --publisher go with a stamp"},
      {{L"--installer", L"Setup.exe", L"p.xml", L"out.exe"}, L"expected IN.exe PRODUCT.xml [LANGUAGES.xml] OUT.exe"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(ParseStampCommand, FileNamesMayStartWithADashAfterTwoDashes) {
  // After "--" leading dashes no longer mark options, so these names are not refused as unknown
  // options.
  const Parsed parsed = Parse({L"--", L"-in.exe", L"p.xml", L"-out.exe"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.command.input, L"-in.exe");
  EXPECT_EQ(parsed.command.output, L"-out.exe");
}

}  // namespace
