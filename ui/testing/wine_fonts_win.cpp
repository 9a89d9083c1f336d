// Makes a Wine prefix draw the dialogs' fonts as Windows does: Wine's own
// Tahoma stands behind "MS Shell Dlg" and "MS Sans Serif", and Tahoma links
// to the CJK and Greek faces of the machine for texts drawn with the default
// character set (captions, message boxes), as Windows links its own faces.
// Wine reads these values when a process starts, so this runs before the
// ui tests and the screenshots, in its own process. Run only under Wine.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kWineFonts[] = L"Z:\\usr\\share\\wine\\fonts\\";
constexpr wchar_t kFontsKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";
constexpr wchar_t kSubstitutesKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes";
constexpr wchar_t kSystemLinkKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink";

bool SetValue(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ok = RegSetValueExW(handle, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  RegCloseKey(handle);
  return ok;
}

bool SetText(const wchar_t* key, const wchar_t* name, const std::wstring& text) {
  return SetValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

int main() {
  int failures = 0;
  // Wine's data-folder fonts are not found by every packaging; name them.
  // Marlett draws the caption buttons (minimise, close). Tahoma's bold file
  // is left out: its outlines are the regular ones under bold widths, so a
  // bold heading would draw thin; without it Wine emboldens the regular.
  const wchar_t* faces[][2] = {{L"Tahoma (TrueType)", L"tahoma.ttf"}, {L"Marlett (TrueType)", L"marlett.ttf"}};
  for (const auto& face : faces) {
    const std::wstring path = std::wstring(kWineFonts) + face[1];
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::fprintf(stderr, "wine_fonts: %ls is missing (package fonts-wine)\n", path.c_str());
      ++failures;
      continue;
    }
    if (!SetText(kFontsKey, face[0], path)) ++failures;
  }
  // The main and update dialogs name the old bitmap face.
  for (const wchar_t* face : {L"MS Sans Serif", L"Microsoft Sans Serif"}) {
    if (!SetText(kSubstitutesKey, face, L"Tahoma")) ++failures;
  }
  // Font files first, then the face in each: a multi-string.
  static const wchar_t links[] =
      L"wqy-microhei.ttc,WenQuanYi Micro Hei\0"
      L"ipag.ttf,IPAGothic\0"
      L"DejaVuSans.ttf,DejaVu Sans\0";
  if (!SetValue(kSystemLinkKey, L"Tahoma", REG_MULTI_SZ, links, sizeof(links))) ++failures;
  if (failures) std::fprintf(stderr, "wine_fonts: %d settings failed\n", failures);
  return failures ? 1 : 0;
}
