// Which language the user sees, and the localized strings of the embedded
// language manifest.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "config/xml.h"

// Language ids are four lower-case hexadecimal digits, as Windows reports
// them ("0409"); they are compared exactly.
using LanguageTypeTable = std::map<std::wstring, std::wstring>;    // id -> language type
using DefaultLanguageTable = std::map<std::wstring, std::wstring>;  // language type -> id shown

// Regional variants folded onto the languages the manifest carries.
LanguageTypeTable BuildLanguageTypes();
// The id whose strings stand for a language type that has several ids.
DefaultLanguageTable BuildDefaultLanguageIds();

constexpr const wchar_t* kEnglishLanguageId = L"0409";

struct LanguageChoice {
  std::wstring langId;        // the user's language ("LANGID")
  std::wstring langType;      // its type name ("LANG")
  std::wstring mappedLangId;  // whose strings are shown ("MAPPEDLANGID")
};

// The registry override wins over the user's language; with neither, English.
// Logs each step at the debug level.
LanguageChoice ChooseLanguage(const std::wstring& overrideId, const std::wstring& userLanguageId,
                              const LanguageTypeTable& types, const DefaultLanguageTable& defaults);

// The strings of one language from the language manifest. Built and read on
// the main thread.
class LanguageManifest : public XmlNode {
 public:
  // Reads the strings of `languageId`; falls back to English (and sets
  // `languageId` to "0409") when the manifest lacks that language. False
  // when the text does not parse or English is missing too.
  bool Load(const std::wstring& text, std::wstring& languageId);
  // Empty text for an unknown id; reading creates nothing.
  const std::wstring& GetString(int32_t id) const;
  void SetString(int32_t id, const std::wstring& text);

 private:
  bool ReadLanguage(const std::wstring& languageId);

  std::map<int32_t, std::wstring> strings_;
};

// The application's string table: loads `text` for `languageId`; when that
// fails, or the manifest's fail condition 8 asks to pretend it did, only the
// error caption (string 132) is set, to the maker's name. Returns whether
// the strings were loaded.
bool LoadLanguageStrings(LanguageManifest& strings, const std::wstring& text, std::wstring& languageId);

constexpr int32_t kErrorCaptionStringId = 132;
constexpr int32_t kFailConditionLanguage = 8;
