#include "tools/stampcommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
  const Parsed two = Parse({L"p.xml", L"l.xml", L"--check"});
  ASSERT_TRUE(two.ok) << two.error;
  EXPECT_EQ(two.command.languageManifest, L"l.xml");
  EXPECT_FALSE(Parse({L"--check"}).ok);
  EXPECT_FALSE(Parse({L"--check", L"in.exe", L"p.xml", L"out.exe"}).ok);
}

TEST(ParseStampCommand, HelpWinsOverEverythingElse) {
  for (const wchar_t* help : {L"--help", L"-h", L"/?"}) {
    const Parsed parsed = Parse({L"in.exe", help});
    EXPECT_TRUE(parsed.ok && parsed.command.help) << help;
  }
}

TEST(ParseStampCommand, RefusesWhatMakesNoCommand) {
  const std::vector<std::vector<std::wstring>> wrong = {
      {}, {L"in.exe"}, {L"in.exe", L"out.exe"}, {L"a", L"b", L"c", L"d", L"e"}, {L"--frobnicate", L"a", L"b", L"c"},
      {L"in.exe", L"", L"out.exe"}};
  for (const auto& args : wrong) {
    const Parsed parsed = Parse(args);
    EXPECT_FALSE(parsed.ok) << args.size();
    EXPECT_FALSE(parsed.error.empty());
  }
  EXPECT_EQ(Parse({L"-x", L"a", L"b", L"c"}).error, L"unknown option -x");
}

TEST(ParseStampCommand, FileNamesMayStartWithADashAfterTwoDashes) {
  const Parsed parsed = Parse({L"--", L"-in.exe", L"p.xml", L"-out.exe"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.command.input, L"-in.exe");
  EXPECT_EQ(parsed.command.output, L"-out.exe");
}

}  // namespace
