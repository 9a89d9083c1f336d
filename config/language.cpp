#include "config/language.h"

#include "config/manifest_values.h"
#include "foundation/trace.h"

LanguageTypeTable BuildLanguageTypes() {
  static const struct {
    const wchar_t* type;
    const wchar_t* ids[21];
  } kTable[] = {
      {L"Bulgarian", {L"0402"}},
      {L"ChineseSimp", {L"0804", L"1004"}},
      {L"ChineseTrad", {L"0404", L"0c04", L"1404"}},
      {L"Croatian", {L"041a", L"101a"}},
      {L"Czech", {L"0405"}},
      {L"Danish", {L"0406"}},
      {L"Deutsch", {L"0407", L"0807", L"0c07", L"1007", L"1407"}},
      {L"Dutch", {L"0813", L"0413"}},
      {L"English", {L"0409"}},
      {L"EnglishBritish", {L"0809"}},
      {L"Finnish", {L"040b"}},
      {L"French", {L"040c", L"080c", L"0c0c", L"100c", L"140c", L"180c"}},
      {L"Greek", {L"0408"}},
      {L"Hungarian", {L"040e"}},
      {L"Italian", {L"0410", L"0810"}},
      {L"Japanese", {L"0411"}},
      {L"Korean", {L"0412"}},
      {L"Norwegian", {L"0414", L"0814"}},
      {L"Polski", {L"0415"}},
      {L"Portuguese", {L"0816"}},
      {L"PortugueseBrazilian", {L"0416"}},
      {L"Romanian", {L"0418"}},
      {L"Russian", {L"0419"}},
      {L"Slovakian", {L"041b"}},
      {L"Spanish", {L"0c0a", L"040a", L"080a", L"100a", L"140a", L"180a", L"1c0a", L"200a", L"240a", L"280a",
                    L"2c0a", L"300a", L"340a", L"380a", L"3c0a", L"400a", L"440a", L"480a", L"4c0a", L"500a",
                    L"540a"}},
      {L"Swedish", {L"081d", L"041d"}},
      {L"Thai", {L"041e"}},
      {L"Turkish", {L"041f"}},
  };
  LanguageTypeTable types;
  for (const auto& row : kTable) {
    for (const wchar_t* id : row.ids) {
      if (id) types[id] = row.type;
    }
  }
  return types;
}

DefaultLanguageTable BuildDefaultLanguageIds() {
  return {
      {L"Deutsch", L"0407"}, {L"Croatian", L"041a"}, {L"French", L"040c"},  {L"Spanish", L"0c0a"},
      {L"English", L"0409"}, {L"ChineseTrad", L"0404"}, {L"ChineseSimp", L"0804"}, {L"Dutch", L"0413"},
      {L"Italian", L"0410"}, {L"Norwegian", L"0414"}, {L"Swedish", L"041d"},
  };
}

LanguageChoice ChooseLanguage(const std::wstring& overrideId, const std::wstring& userLanguageId,
                              const LanguageTypeTable& types, const DefaultLanguageTable& defaults) {
  LanguageChoice choice;
  choice.langId = overrideId;
  if (choice.langId.empty()) choice.langId = userLanguageId.empty() ? kEnglishLanguageId : userLanguageId;
  Trace(TRACE_DEBUG, L"Detected OS Current User Language ID %s", choice.langId.c_str());

  auto type = types.find(choice.langId);
  if (type == types.end()) {
    Trace(TRACE_DEBUG, L"Using Default language as no Language found in map for LangID %s", choice.langId.c_str());
    type = types.find(kEnglishLanguageId);
  }
  choice.langType = type != types.end() ? type->second : L"English";
  Trace(TRACE_DEBUG, L"Found Language Type %s for LangID %s", choice.langType.c_str(), choice.langId.c_str());

  const auto mapped = defaults.find(choice.langType);
  choice.mappedLangId = mapped != defaults.end() ? mapped->second : choice.langId;
  return choice;
}

bool LanguageManifest::Load(const std::wstring& text, std::wstring& languageId) {
  // The first line is the XML declaration.
  const size_t lineFeed = text.find(L'\n');
  const std::wstring body = lineFeed == std::wstring::npos ? text : text.substr(lineFeed);
  if (!Parse(body.c_str())) {
    Trace(TRACE_ERROR, L"Error: Failed to Parse Manifest\n");
    return false;
  }
  if (ReadLanguage(languageId)) return true;
  if (languageId == kEnglishLanguageId) return false;
  languageId = kEnglishLanguageId;
  return ReadLanguage(languageId);
}

bool LanguageManifest::ReadLanguage(const std::wstring& languageId) {
  for (const XmlNode* language : ChildrenNamed(L"Language")) {
    const std::wstring* id = language->AttributeValue(L"Id");
    if (!id || *id != languageId) continue;
    for (const XmlNode* string : language->ChildrenNamed(L"String")) {
      const std::wstring* stringId = string->AttributeValue(L"Id");
      std::wstring text = string->value;
      for (size_t at = text.find(L"#br#"); at != std::wstring::npos; at = text.find(L"#br#", at + 2)) {
        text.replace(at, 4, L"\r\n");
      }
      strings_[stringId ? ReadDecimal(*stringId) : 0] = text;
    }
    return true;
  }
  return false;
}

const std::wstring& LanguageManifest::GetString(int32_t id) const {
  static const std::wstring* empty = new std::wstring();
  const auto it = strings_.find(id);
  return it != strings_.end() ? it->second : *empty;
}

void LanguageManifest::SetString(int32_t id, const std::wstring& text) { strings_[id] = text; }

bool LoadLanguageStrings(LanguageManifest& strings, const std::wstring& text, std::wstring& languageId) {
  if (!IsFailCondition(kFailConditionLanguage) && strings.Load(text, languageId)) return true;
  // The error caption must still name the maker.
  strings.SetString(kErrorCaptionStringId, L"Norvik");
  return false;
}
