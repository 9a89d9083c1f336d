/*
 * Reads the "FileVersion" text from a file's version resource through the Win32 version API: it
 * sizes the resource, copies it into a buffer, picks a translation and then queries the string
 * under that translation. Each failure throws with the Windows error or a resource-not-found code.
 */
#include "installer/fileversion_win.h"

#include <cstdint>
#include <vector>

#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/win.h"

std::wstring ReadFileVersionText(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) BASALT_THROW(::GetLastError(), L"No version information in %s", path.c_str());
  std::vector<uint8_t> info(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, info.data())) {
    BASALT_THROW(::GetLastError(), L"Cannot read the version information of %s", path.c_str());
  }
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT translationBytes = 0;
  // The fallback used when the resource lists no translation, as the header describes.
  Translation chosen{::GetUserDefaultLangID(), 0x04B0};
  if (::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                       &translationBytes) &&
      translations && translationBytes >= sizeof(Translation)) {
    chosen = translations[0];
  }
  const std::wstring query =
      Basalt::FormatW(L"\\StringFileInfo\\%04x%04x\\FileVersion", chosen.language, chosen.codePage);
  wchar_t* text = nullptr;
  UINT textUnits = 0;
  if (!::VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &textUnits) || !text) {
    BASALT_THROW(ERROR_RESOURCE_TYPE_NOT_FOUND, L"No FileVersion in %s", path.c_str());
  }
  // `text` points into `info`, so it is copied into the returned string before the buffer is
  // freed.
  return text;
}
