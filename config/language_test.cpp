#include "config/language.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/strings.h"

namespace {

using config_test::FakeEnvironment;
using testutil::TraceCapture;

const std::vector<std::wstring> kManifestLanguages = {
    L"0402", L"0804", L"0404", L"041a", L"0405", L"0406", L"0407", L"0413", L"0409", L"0809",
    L"040b", L"040c", L"0408", L"040e", L"0410", L"0411", L"0412", L"0414", L"0415", L"0816",
    L"0416", L"0418", L"0419", L"041b", L"0c0a", L"041d", L"041e", L"041f"};

std::vector<int32_t> StringIds() {
  std::vector<int32_t> ids;
  for (int32_t id = 128; id <= 170; ++id) {
    if (id != 142 && id != 151 && id != 153) ids.push_back(id);
  }
  return ids;
}

struct ChoiceCase {
  const wchar_t* overrideId;
  const wchar_t* userId;
  const wchar_t* langId;
  const wchar_t* langType;
  const wchar_t* mappedId;
};

class LanguageChoiceTable : public testing::TestWithParam<ChoiceCase> {};

TEST_P(LanguageChoiceTable, FoldsRegionalVariants) {
  const ChoiceCase& c = GetParam();
  const LanguageChoice choice = ChooseLanguage(c.overrideId, c.userId, BuildLanguageTypes(), BuildDefaultLanguageIds());
  EXPECT_EQ(choice.langId, c.langId);
  EXPECT_EQ(choice.langType, c.langType);
  EXPECT_EQ(choice.mappedLangId, c.mappedId);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, LanguageChoiceTable,
    testing::Values(ChoiceCase{L"", L"0807", L"0807", L"Deutsch", L"0407"},
                    ChoiceCase{L"", L"0809", L"0809", L"EnglishBritish", L"0809"},
                    ChoiceCase{L"", L"0416", L"0416", L"PortugueseBrazilian", L"0416"},
                    ChoiceCase{L"", L"0816", L"0816", L"Portuguese", L"0816"},
                    ChoiceCase{L"", L"0401", L"0401", L"English", L"0409"},
                    ChoiceCase{L"", L"", L"0409", L"English", L"0409"},
                    ChoiceCase{L"0c0a", L"0407", L"0c0a", L"Spanish", L"0c0a"},
                    ChoiceCase{L"0C0A", L"0407", L"0C0A", L"English", L"0409"},
                    ChoiceCase{L"", L"540a", L"540a", L"Spanish", L"0c0a"},
                    ChoiceCase{L"", L"0c04", L"0c04", L"ChineseTrad", L"0404"},
                    ChoiceCase{L"", L"1004", L"1004", L"ChineseSimp", L"0804"},
                    ChoiceCase{L"", L"0813", L"0813", L"Dutch", L"0413"},
                    ChoiceCase{L"", L"101a", L"101a", L"Croatian", L"041a"},
                    ChoiceCase{L"", L"081d", L"081d", L"Swedish", L"041d"},
                    ChoiceCase{L"", L"0814", L"0814", L"Norwegian", L"0414"},
                    ChoiceCase{L"", L"180c", L"180c", L"French", L"040c"},
                    ChoiceCase{L"", L"0415", L"0415", L"Polski", L"0415"}));

TEST(LanguageChoice, LogsEachStep) {
  TraceCapture trace;
  ChooseLanguage(L"", L"0401", BuildLanguageTypes(), BuildDefaultLanguageIds());
  EXPECT_EQ(trace.CountLinesContaining(L"Debug: Detected OS Current User Language ID 0401"), 1u);
  EXPECT_EQ(trace.CountLinesContaining(L"Debug: Using Default language as no Language found in map for LangID 0401"), 1u);
  EXPECT_EQ(trace.CountLinesContaining(L"Debug: Found Language Type English for LangID 0401"), 1u);
}

TEST(LanguageChoice, TheManifestObjectStoresIt) {
  FakeEnvironment environment;
  environment.languageOverride = L"0c07";
  environment.userLanguageId = L"0411";
  ProductManifest manifest(environment);
  EXPECT_EQ(manifest.GetSetting(L"LANGID"), L"0c07");
  EXPECT_EQ(manifest.GetSetting(L"LANG"), L"Deutsch");
  EXPECT_EQ(manifest.GetSetting(L"MAPPEDLANGID"), L"0407");
}

// Every id of the table is shown in a language the manifest carries.
TEST(LanguageTables, EveryIdMapsToAManifestLanguage) {
  const LanguageTypeTable types = BuildLanguageTypes();
  EXPECT_EQ(types.size(), 65u);
  for (const auto& entry : types) {
    const LanguageChoice choice = ChooseLanguage(L"", entry.first, types, BuildDefaultLanguageIds());
    EXPECT_EQ(choice.langType, entry.second);
    EXPECT_NE(std::find(kManifestLanguages.begin(), kManifestLanguages.end(), choice.mappedLangId),
              kManifestLanguages.end())
        << Basalt::WideToUtf8(entry.first);
  }
}

class EmbeddedLanguageManifest : public testing::Test {
 protected:
  static void SetUpTestSuite() { text_ = new std::wstring(config_test::LanguageManifestText()); }
  static void TearDownTestSuite() {
    delete text_;
    text_ = nullptr;
  }
  static const std::wstring& text() { return *text_; }

  static std::wstring* text_;
};
std::wstring* EmbeddedLanguageManifest::text_ = nullptr;

TEST_F(EmbeddedLanguageManifest, DeclarationLineComesFirst) {
  ASSERT_FALSE(text().empty());
  EXPECT_EQ(text().substr(0, text().find(L'\n')), L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
}

TEST_F(EmbeddedLanguageManifest, EveryLanguageHasEveryString) {
  for (const std::wstring& id : kManifestLanguages) {
    LanguageManifest strings;
    std::wstring languageId = id;
    ASSERT_TRUE(strings.Load(text(), languageId)) << Basalt::WideToUtf8(id);
    EXPECT_EQ(languageId, id) << "no fallback to English";
    for (int32_t stringId : StringIds()) {
      EXPECT_FALSE(strings.GetString(stringId).empty()) << Basalt::WideToUtf8(id) << "/" << stringId;
    }
    EXPECT_TRUE(strings.GetString(142).empty());
  }
}

// Translations keep the format items the program fills in, and differ from
// English in most strings (British English only where it should).
TEST_F(EmbeddedLanguageManifest, TranslationsDifferFromEnglishButKeepFormatItems) {
  std::wstring english = L"0409";
  LanguageManifest reference;
  ASSERT_TRUE(reference.Load(text(), english));
  auto count = [](const std::wstring& s, const std::wstring& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::wstring::npos; at = s.find(what, at + what.size())) ++n;
    return n;
  };
  for (const std::wstring& id : kManifestLanguages) {
    if (id == L"0409") continue;
    LanguageManifest strings;
    std::wstring languageId = id;
    ASSERT_TRUE(strings.Load(text(), languageId));
    size_t differing = 0;
    for (int32_t stringId : StringIds()) {
      const std::wstring& s = strings.GetString(stringId);
      const std::wstring& e = reference.GetString(stringId);
      differing += s != e;
      EXPECT_EQ(count(s, L"%s"), count(e, L"%s")) << Basalt::WideToUtf8(id) << "/" << stringId;
      EXPECT_EQ(count(s, L"%"), count(e, L"%")) << Basalt::WideToUtf8(id) << "/" << stringId;
      EXPECT_EQ(count(s, L"\r\n"), count(e, L"\r\n")) << Basalt::WideToUtf8(id) << "/" << stringId;
    }
    if (id == L"0809") {
      EXPECT_GE(differing, 1u);
    } else {
      EXPECT_GE(differing * 5, StringIds().size() * 4) << Basalt::WideToUtf8(id) << ": " << differing;
    }
  }
}

TEST_F(EmbeddedLanguageManifest, EnglishTextsAndLineBreaks) {
  LanguageManifest strings;
  std::wstring id = L"0409";
  ASSERT_TRUE(strings.Load(text(), id));
  EXPECT_EQ(strings.GetString(128), L"Setup - %s");
  EXPECT_EQ(strings.GetString(132), L"Error Norvik - Setup");
  EXPECT_EQ(strings.GetString(145), L"Installation failed due to Norvik server error.\r\n\r\nPlease try again later.");
  EXPECT_EQ(strings.GetString(161), L"Online Version: %s\r\nRelease Date: %s");
  EXPECT_EQ(strings.GetString(170), L"Not enough disk space.");
}

TEST_F(EmbeddedLanguageManifest, UnknownLanguageFallsBackToEnglish) {
  LanguageManifest strings;
  std::wstring id = L"0401";
  ASSERT_TRUE(strings.Load(text(), id));
  EXPECT_EQ(id, L"0409");
  EXPECT_EQ(strings.GetString(143), L"OK");
}

TEST(LanguageManifestLoad, SmallManifests) {
  const std::wstring text =
      L"<?xml version=\"1.0\"?>\n<Languages><Language Id=\"0407\"><String Id=\"130\">Pause</String>"
      L"<String Id=\"131\">a#br#b#br#</String><String Id=\"131\">c</String><String>no id</String>"
      L"<String Id=\"12x\">digits first</String></Language>"
      L"<Language Id=\"0407\"><String Id=\"130\">second copy</String></Language></Languages>";
  LanguageManifest strings;
  std::wstring id = L"0407";
  ASSERT_TRUE(strings.Load(text, id));
  EXPECT_EQ(strings.GetString(130), L"Pause") << "the first matching language";
  EXPECT_EQ(strings.GetString(131), L"c") << "a later duplicate replaces";
  EXPECT_EQ(strings.GetString(0), L"no id");
  EXPECT_EQ(strings.GetString(12), L"digits first");
  EXPECT_EQ(strings.GetString(999), L"");
  strings.SetString(999, L"set");
  EXPECT_EQ(strings.GetString(999), L"set");

  LanguageManifest noEnglish;
  id = L"0411";
  EXPECT_FALSE(noEnglish.Load(text, id)) << "neither the language nor English";
  EXPECT_EQ(id, L"0409");
  id = L"0409";
  EXPECT_FALSE(noEnglish.Load(text, id));

  LanguageManifest lineBreaks;
  id = L"0407";
  ASSERT_TRUE(lineBreaks.Load(L"<?xml?>\n<L><Language Id=\"0407\"><String Id=\"1\">a#br#b#br#</String></Language></L>", id));
  EXPECT_EQ(lineBreaks.GetString(1), L"a\r\nb\r\n");
}

TEST(LanguageManifestLoad, ParseFailureIsLogged) {
  TraceCapture trace(TRACE_ERROR);
  LanguageManifest strings;
  std::wstring id = L"0409";
  EXPECT_FALSE(strings.Load(L"<?xml?>\n<Languages><Language Id=\"0409\"></Languages>", id));
  EXPECT_EQ(trace.CountLinesContaining(L"Error: Failed to Parse Manifest\n"), 1u);
}

TEST(LanguageStrings, FailureLeavesOnlyTheCaption) {
  const std::wstring good =
      L"<?xml?>\n<Languages><Language Id=\"0409\"><String Id=\"132\">Caption</String>"
      L"<String Id=\"143\">OK</String></Language></Languages>";
  {
    LanguageManifest strings;
    std::wstring id = L"0409";
    EXPECT_TRUE(LoadLanguageStrings(strings, good, id));
    EXPECT_EQ(strings.GetString(132), L"Caption");
  }
  {
    LanguageManifest strings;
    std::wstring id = L"0409";
    EXPECT_FALSE(LoadLanguageStrings(strings, L"not xml", id));
    EXPECT_EQ(strings.GetString(132), L"Norvik");
    EXPECT_EQ(strings.GetString(143), L"");
  }
  {
    SetFailCondition(kFailConditionLanguage);
    LanguageManifest strings;
    std::wstring id = L"0409";
    EXPECT_FALSE(LoadLanguageStrings(strings, good, id));
    SetFailCondition(0);
    EXPECT_EQ(strings.GetString(132), L"Norvik");
    EXPECT_EQ(strings.GetString(143), L"");
  }
}

}  // namespace
