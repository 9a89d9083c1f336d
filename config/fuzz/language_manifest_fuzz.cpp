// The language manifest loader. The first byte picks the language asked for
// and whether the rest is UTF-8 text or resource bytes (UTF-16LE after two
// bytes); the rest is the manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/language.h"
#include "config/product_manifest.h"
#include "foundation/strings.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const wchar_t* const kLanguages[] = {L"0409", L"0809", L"0407", L"0c0a", L"0401", L"", L"0416", L"0411"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::wstring text =
      (mode & 1) ? DecodeManifestResource(data + 1, size - 1)
                 : Basalt::Utf8ToWide(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::wstring asked = kLanguages[(mode >> 1) & 7];
  std::wstring languageId = asked;
  LanguageManifest strings;
  const bool loaded = LoadLanguageStrings(strings, text, languageId);
  Check(languageId == asked || languageId == kEnglishLanguageId);
  if (!loaded) Check(strings.GetString(kErrorCaptionStringId) == L"Norvik");
  for (int32_t id = 0; id <= 200; ++id) {
    const std::wstring& s = strings.GetString(id);
    Check(s.find(L"#br#") == std::wstring::npos);  // every line-break mark is replaced
  }
  return 0;
}
