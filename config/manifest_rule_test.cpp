/*
 * Exercises the manifest rules end to end: the built-in test manifest's language rule across user
 * language ids, hand-built manifests whose rules fire, invert or are refused, CreateRule's choice
 * of class and fields, ApplyRewrite's kinds and refusals, and the percent handling of
 * ExpandRewritePattern. Each manifest test loads a ProductManifest over a FakeEnvironment whose
 * userLanguageId drives the LANG setting the rules test.
 */
#include "config/manifest_rule.h"

#include <gtest/gtest.h>

#include <string>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/strings.h"

namespace {

using config_test::FakeEnvironment;
using testutil::TraceCapture;

const wchar_t* const kEnglishUri = L"http://127.0.0.1:8765/download/en/SampleProductSetup_en.exe";
const wchar_t* const kDefaultUri = L"http://127.0.0.1:8765/download/SampleProductSetup.exe";

// Reads the first entry of the installer list; "(none)" marks a missing or empty list so it cannot
// be mistaken for an emptied address.
std::wstring InstallerUri(ProductManifest& manifest) {
  const ManifestFileList* list = manifest.FindFileList(L"installer");
  return list && !list->files.empty() ? list->files[0].uri : L"(none)";
}

struct EmbeddedRuleCase {
  const wchar_t* userLanguage;
  const wchar_t* uri;
  const wchar_t* installerExe;
};

class EmbeddedManifestRule : public testing::TestWithParam<EmbeddedRuleCase> {};

// The embedded manifest's rule is keyed on LANG and swaps both the installer address and its file
// name; the cases marked unknown or not in the table still end up with the English installer.
TEST_P(EmbeddedManifestRule, SwapsTheInstallerForEnglishUsers) {
  FakeEnvironment environment;
  environment.userLanguageId = GetParam().userLanguage;
  ProductManifest manifest(environment);
  ASSERT_TRUE(manifest.Load(config_test::ProductManifestText()));
  EXPECT_EQ(InstallerUri(manifest), GetParam().uri);
  EXPECT_EQ(manifest.GetSetting(L"InstallerExe"), GetParam().installerExe);
  // A URI rule rewrites the file list and InstallerExe but never creates a "URI" setting.
  EXPECT_FALSE(manifest.HasSetting(L"URI"));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, EmbeddedManifestRule,
    testing::Values(EmbeddedRuleCase{L"0409", kEnglishUri, L"SampleProductSetup_en.exe"},
                    EmbeddedRuleCase{L"0809", kEnglishUri, L"SampleProductSetup_en.exe"},
                    EmbeddedRuleCase{L"0401", kEnglishUri, L"SampleProductSetup_en.exe"},  // unknown: English
                    EmbeddedRuleCase{L"0407", kDefaultUri, L"SampleProductSetup.exe"},
                    EmbeddedRuleCase{L"0c09", kEnglishUri, L"SampleProductSetup_en.exe"},  // not in the table
                    EmbeddedRuleCase{L"0411", kDefaultUri, L"SampleProductSetup.exe"}));

// A manifest with the given rules after a valid body.
std::wstring WithRules(const std::wstring& rules) {
  // The first line is the XML declaration that Load skips; the body holds just what the release,
  // identity and installer checks need, so every load passes them and only the appended rules
  // vary.
  return L"<?xml version=\"1.0\"?>\n<DownloadManager><ProductRelease><ReleaseType>Online</ReleaseType>"
         L"<PartnerId>100</PartnerId><PingModuleEntries>http://p</PingModuleEntries></ProductRelease>"
         L"<ProductData><Name>P</Name><Id>1</Id><MajorRevision>3</MajorRevision><Revision>3.1</Revision>"
         L"</ProductData><FileList type=\"installer\"><File type=\"exe\"><URI>http://h/setup.exe</URI></File>"
         L"</FileList>" +
         rules + L"</DownloadManager>";
}

// An empty invert leaves out RuleInvertMatch, which CreateRule reads as not inverted; an empty
// triggers string still yields a Trigger element.
std::wstring Rule(const std::wstring& input, const std::wstring& target, const std::wstring& filter,
                  const std::wstring& invert, const std::wstring& triggers) {
  std::wstring text = L"<ManifestRule><RuleInput>" + input + L"</RuleInput><RuleTarget>" + target +
                      L"</RuleTarget><RuleFilter>" + filter + L"</RuleFilter>";
  if (!invert.empty()) text += L"<RuleInvertMatch>" + invert + L"</RuleInvertMatch>";
  return text + L"<Trigger>" + triggers + L"</Trigger></ManifestRule>";
}

const wchar_t* const kEnglishTriggers = L"<Option>English</Option><Option>EnglishBritish</Option>";

struct RuleCase {
  const char* what;
  const wchar_t* userLanguage;
  std::wstring rules;
  const wchar_t* key;
  const wchar_t* value;
};

class ManifestRules : public testing::TestWithParam<RuleCase> {};

TEST_P(ManifestRules, RewriteWhenTheyFire) {
  FakeEnvironment environment;
  environment.userLanguageId = GetParam().userLanguage;
  ProductManifest manifest(environment);
  ASSERT_TRUE(manifest.Load(WithRules(GetParam().rules))) << GetParam().what;
  const std::wstring key = GetParam().key;
  // Key "URI" reads the installer list's address, since no setting of that name exists; any other
  // key reads the setting.
  const std::wstring actual = key == L"URI" ? InstallerUri(manifest) : manifest.GetSetting(key);
  EXPECT_EQ(actual, GetParam().value) << GetParam().what;
}

// Traces: with triggers English and EnglishBritish, an inverted rule fires only for a LANG outside
// them, so "0407" gets other.exe and "0409" keeps setup.exe. "%s-9" over PartnerId 100 gives
// "100-9"; over the absent Extra, "[%s]" gives "[]". The second chained rule reads PartnerId as
// "100-1", matches, and yields "100-1-2". An absent input matches only "<Option></Option>".
// Without a Trigger element, CreateRule returns null. An empty URI pattern clears InstallerExe but
// leaves the address, and names ".." and "CON" are refused with nothing changed.
INSTANTIATE_TEST_SUITE_P(
    Rules, ManifestRules,
    testing::Values(
        RuleCase{"inverted, English", L"0409", Rule(L"LANG", L"URI", L"http://h/other.exe", L"True", kEnglishTriggers),
                 L"URI", L"http://h/setup.exe"},
        RuleCase{"inverted, German", L"0407", Rule(L"LANG", L"URI", L"http://h/other.exe", L"True", kEnglishTriggers),
                 L"URI", L"http://h/other.exe"},
        RuleCase{"lower-case true does not invert", L"0407",
                 Rule(L"LANG", L"URI", L"http://h/other.exe", L"true", kEnglishTriggers), L"URI", L"http://h/setup.exe"},
        RuleCase{"False", L"0409", Rule(L"LANG", L"URI", L"http://h/other.exe", L"False", kEnglishTriggers), L"URI",
                 L"http://h/other.exe"},
        RuleCase{"settings rule", L"0409", Rule(L"LANG", L"PartnerId", L"%s-9", L"", kEnglishTriggers), L"PartnerId",
                 L"100-9"},
        RuleCase{"triggers are case-sensitive", L"0409",
                 Rule(L"LANG", L"PartnerId", L"%s-9", L"", L"<Option>english</Option>"), L"PartnerId", L"100"},
        RuleCase{"a new setting", L"0409", Rule(L"LANG", L"Extra", L"[%s]", L"", kEnglishTriggers), L"Extra", L"[]"},
        RuleCase{"rules see the rules before them", L"0409",
                 Rule(L"LANG", L"PartnerId", L"%s-1", L"", kEnglishTriggers) +
                     Rule(L"PartnerId", L"PartnerId", L"%s-2", L"", L"<Option>100-1</Option>"),
                 L"PartnerId", L"100-1-2"},
        RuleCase{"absent input tests empty text", L"0409",
                 Rule(L"Missing", L"PartnerId", L"none", L"", L"<Option></Option><Option>x</Option>"), L"PartnerId",
                 L"none"},
        RuleCase{"absent input, empty text not a trigger", L"0409",
                 Rule(L"Missing", L"PartnerId", L"none", L"", L"<Option>x</Option>"), L"PartnerId", L"100"},
        RuleCase{"no trigger, no rule", L"0409",
                 L"<ManifestRule><RuleInput>LANG</RuleInput><RuleTarget>PartnerId</RuleTarget>"
                 L"<RuleFilter>x</RuleFilter></ManifestRule>",
                 L"PartnerId", L"100"},
        RuleCase{"an empty URI pattern keeps the address", L"0409", Rule(L"LANG", L"URI", L"", L"", kEnglishTriggers),
                 L"URI", L"http://h/setup.exe"},
        RuleCase{"an empty URI pattern empties the installer name", L"0409",
                 Rule(L"LANG", L"URI", L"", L"", kEnglishTriggers), L"InstallerExe", L""},
        RuleCase{"a URI without a plain file name is refused", L"0409",
                 Rule(L"LANG", L"URI", L"http://h/x/..", L"", kEnglishTriggers), L"URI", L"http://h/setup.exe"},
        RuleCase{"the refused URI leaves the installer name", L"0409",
                 Rule(L"LANG", L"URI", L"http://h/CON", L"", kEnglishTriggers), L"InstallerExe", L"setup.exe"}));

// An Option child and an Other child both become triggers, and "True" sets matchWhenTriggered to
// false.
TEST(ManifestRule, CreateRuleChoosesTheClassByTarget) {
  XmlNode element;
  ASSERT_NE(element.Parse(Rule(L"LANG", L"URI", L"f", L"True", L"<Option>a</Option><Other>b</Other>").c_str()),
            nullptr);
  std::unique_ptr<ManifestRule> rule = ManifestRule::CreateRule(element);
  ASSERT_NE(rule, nullptr);
  EXPECT_NE(dynamic_cast<ManifestURIRule*>(rule.get()), nullptr);
  EXPECT_EQ(rule->inputKey, L"LANG");
  EXPECT_EQ(rule->filter, L"f");
  EXPECT_FALSE(rule->matchWhenTriggered);
  EXPECT_EQ(rule->triggers, (std::set<std::wstring>{L"a", L"b"}));

  // Lower-case "uri" is not "URI", so the base class is built; the empty Trigger element still
  // makes a rule, one that never fires unless inverted.
  ASSERT_NE(element.Parse(Rule(L"LANG", L"uri", L"f", L"", L"").c_str()), nullptr);
  rule = ManifestRule::CreateRule(element);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(dynamic_cast<ManifestURIRule*>(rule.get()), nullptr);
  EXPECT_TRUE(rule->matchWhenTriggered);
  EXPECT_TRUE(rule->triggers.empty());
}

TEST(ApplyRewrite, KindsAndRefusals) {
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  ASSERT_TRUE(manifest.Load(WithRules(L"")));
  // Snapshot used to show that the no-op kinds and every refusal below leave the settings
  // unchanged.
  const auto before = manifest.Settings();
  // Kinds 2 and 3 report success without touching anything; 4 and -1 fall to the default and
  // report failure.
  EXPECT_TRUE(manifest.ApplyRewrite(2, L"PartnerId", L"x"));
  EXPECT_TRUE(manifest.ApplyRewrite(3, L"PartnerId", L"x"));
  EXPECT_FALSE(manifest.ApplyRewrite(4, L"PartnerId", L"x"));
  EXPECT_FALSE(manifest.ApplyRewrite(-1, L"PartnerId", L"x"));
  EXPECT_EQ(manifest.Settings(), before);

  // Captures error traces; each of the four refusals below is expected to write exactly one line.
  TraceCapture trace(TRACE_ERROR);
  // The test expects refusal for a name with a backslash, an address ending in a slash, a name
  // that climbs with "..", and an absolute library path.
  EXPECT_FALSE(manifest.ApplyRewrite(kRewriteInstallerUri, L"URI", L"http://h/a\\b.exe"));
  EXPECT_FALSE(manifest.ApplyRewrite(kRewriteInstallerUri, L"URI", L"http://h/"));
  EXPECT_FALSE(manifest.ApplyRewrite(kRewriteSetting, L"InstallerExe", L"..\\evil.exe"));
  EXPECT_FALSE(manifest.ApplyRewrite(kRewriteSetting, L"InstallHandlerDLL", L"C:\\x.dll"));
  EXPECT_EQ(trace.Lines().size(), 4u);
  EXPECT_EQ(manifest.Settings(), before);
  EXPECT_EQ(InstallerUri(manifest), L"http://h/setup.exe");

  // The update check hands over a new download address.
  EXPECT_TRUE(manifest.ApplyRewrite(kRewriteInstallerUri, L"URI", L"http://127.0.0.1:8765/new/Setup%202.exe"));
  // The percent-escape stays as it stands in both the address and the installer name, because
  // ExpandRewritePattern copies "%2" untouched.
  EXPECT_EQ(InstallerUri(manifest), L"http://127.0.0.1:8765/new/Setup%202.exe");
  EXPECT_EQ(manifest.GetSetting(L"InstallerExe"), L"Setup%202.exe");
  EXPECT_TRUE(manifest.ApplyRewrite(kRewriteSetting, L"InstallerExe", L"other.exe"));
  EXPECT_EQ(manifest.GetSetting(L"InstallerExe"), L"other.exe");
}

// With no installer FileList, InstallerExe comes from a top-level element, which satisfies
// CheckInstaller; the URI rule can then only replace that name with the one taken from its
// address.
TEST(ApplyRewrite, UriRuleWithoutInstallerListChangesOnlyTheName) {
  FakeEnvironment environment;
  ProductManifest manifest(environment);
  ASSERT_TRUE(manifest.Load(
      L"<?xml?>\n<M><ProductRelease><ReleaseType>Online</ReleaseType><PartnerId>1</PartnerId>"
      L"<PingModuleEntries>p</PingModuleEntries></ProductRelease><ProductData><Name>P</Name><Id>1</Id>"
      L"<MajorRevision>3</MajorRevision><Revision>3</Revision></ProductData><InstallerExe>a.exe</InstallerExe>" +
      Rule(L"LANG", L"URI", L"http://h/b.exe", L"", kEnglishTriggers) + L"</M>"));
  EXPECT_EQ(manifest.FindFileList(L"installer"), nullptr);
  EXPECT_EQ(manifest.GetSetting(L"InstallerExe"), L"b.exe");
}

// Covers doubled percents, a second %s left literal, percent-escapes and other printf-style
// sequences copied unchanged, a trailing lone percent, and empty input.
TEST(ExpandRewritePattern, OnlyTheFirstPercentSAndDoublePercent) {
  const struct {
    const wchar_t* pattern;
    const wchar_t* result;
  } cases[] = {
      {L"%s-9", L"100-9"},          {L"a%%b", L"a%b"},    {L"%s%s", L"100%s"},
      {L"http://h/a%20b/%s", L"http://h/a%20b/100"},      {L"%d %n %x %S %ls", L"%d %n %x %S %ls"},
      {L"end%", L"end%"},           {L"", L""},           {L"%%s", L"%s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandRewritePattern(c.pattern, L"100"), c.result) << Basalt::WideToUtf8(c.pattern);
}

}  // namespace
