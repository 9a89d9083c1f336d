/*
 * Creates the shared dialog fonts and the white brush. CreateForScreen first releases what exists
 * and maps the language to a character set. It then picks a face using a short-lived screen DC:
 * the dialog face if it draws the sample, otherwise the first proportional TrueType face of that
 * set that does. It finally builds a bold heading font and a regular text font at DPI-derived
 * heights. FontHasGlyphs checks each visible character against the glyph indices of the font
 * selected into a DC.
 */
#include "ui/guires.h"

#include <vector>

#include "foundation/trace.h"
#include "ui/fontrules.h"

namespace ui {

namespace {

// The face used when the sample is empty, when this face draws the sample, or when no other face
// does.
constexpr wchar_t kDialogFace[] = L"MS Shell Dlg";

// Holds the screen DC and releases it on destruction. A failed GetDC leaves the handle null, and
// ScreenDpiX and ScreenDpiY check for that before use.
class ScreenDC {
 public:
  ScreenDC() : dc_(::GetDC(nullptr)) {}
  ~ScreenDC() {
    if (dc_) ::ReleaseDC(nullptr, dc_);
  }
  ScreenDC(const ScreenDC&) = delete;
  ScreenDC& operator=(const ScreenDC&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// Only the height, weight, character set and face vary between calls. A negative height selects by
// character height and a positive one by cell height.
HFONT MakeFont(const wchar_t* face, int height, int weight, int charset) {
  LOGFONTW font{};
  font.lfHeight = height;
  font.lfWeight = weight;
  font.lfCharSet = static_cast<BYTE>(charset);
  font.lfOutPrecision = OUT_DEFAULT_PRECIS;
  font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  font.lfQuality = ANTIALIASED_QUALITY;
  font.lfPitchAndFamily = DEFAULT_PITCH;
  lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
  return ::CreateFontIndirectW(&font);
}

bool FaceDraws(HDC dc, const wchar_t* face, int charset, const std::wstring& sample) {
  // The fixed -11 height serves only to realise the face so its glyphs can be checked.
  Basalt::ScopedFont font(MakeFont(face, -11, FW_NORMAL, charset));
  if (!font) return false;
  HGDIOBJ old = ::SelectObject(dc, font.get());
  const bool draws = FontHasGlyphs(dc, sample);
  ::SelectObject(dc, old);
  return draws;
}

// State passed through the enumeration's LPARAM: the inputs for each probe, plus found, which
// stays empty until a face passes.
struct FaceSearch {
  HDC dc;
  int charset;
  const std::wstring* sample;
  std::wstring found;
};

// Returning 1 continues the enumeration and 0 stops it, so the first face that passes every check
// wins.
int CALLBACK ConsiderFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM param) {
  auto* search = reinterpret_cast<FaceSearch*>(param);
  // Proportional TrueType faces only; "@" faces are for vertical text.
  if (!(type & TRUETYPE_FONTTYPE) || font->lfFaceName[0] == L'@') return 1;
  // The low two bits of lfPitchAndFamily hold the pitch.
  if ((font->lfPitchAndFamily & 0x3) == FIXED_PITCH) return 1;
  if (!FaceDraws(search->dc, font->lfFaceName, search->charset, *search->sample)) return 1;
  search->found = font->lfFaceName;
  return 0;
}

// The dialog face, unless it lacks glyphs of the language: then the first
// face of the language's character set that has them all.
std::wstring ChooseFace(HDC dc, int charset, const std::wstring& sample) {
  // An empty sample skips probing altogether, and the dialog face is kept.
  if (sample.empty() || FaceDraws(dc, kDialogFace, charset, sample)) return kDialogFace;
  FaceSearch search{dc, charset, &sample, std::wstring()};
  LOGFONTW query{};
  // Only the character set is set in the query, so faces of that set are offered to ConsiderFace
  // one after another.
  query.lfCharSet = static_cast<BYTE>(charset);
  ::EnumFontFamiliesExW(dc, &query, &ConsiderFace, reinterpret_cast<LPARAM>(&search), 0);
  // When no face matches, a warning is logged and the dialog face is used anyway, so creation
  // still goes ahead.
  if (search.found.empty()) {
    Trace(TRACE_WARN, L"GUI Resources - no font draws the texts of character set %d", charset);
    return kDialogFace;
  }
  return search.found;
}

}  // namespace

GUIRes::~GUIRes() = default;

bool GUIRes::Create(const std::wstring& languageId, const std::wstring& sample) {
  return CreateForScreen(ScreenDpiX(), ScreenDpiY(), languageId, sample);
}

bool GUIRes::CreateForScreen(int dpiX, int dpiY, const std::wstring& languageId, const std::wstring& sample) {
  Trace(TRACE_DEBUG, L"GUI Resources - creating...");
  // Releasing first makes a repeated Create start from nothing. If one resource then fails, the
  // others are still made.
  Release();
  const int charset = languageId.empty() ? DEFAULT_CHARSET : CharsetForLanguage(languageId);
  {
    // The screen DC lives only for this block and is released before the fonts are created.
    ScreenDC screen;
    faceName_ = ChooseFace(screen.get(), charset, sample);
  }
  // The heading uses a positive cell height and FW_BOLD, while the text uses weight 0 and a
  // negative character height. At 96 DPI that gives 24 and -11.
  titleFont_.reset(MakeFont(faceName_.c_str(), TitleFontCellHeight(dpiY), FW_BOLD, charset));
  textFont_.reset(
      MakeFont(faceName_.c_str(), FontHeightForPoints(TextFontPoints(dpiX), dpiY), 0, charset));
  whiteBrush_.reset(::CreateSolidBrush(RGB(255, 255, 255)));
  Trace(TRACE_DEBUG, L"GUI Resources - creating...done");
  // True only when all three exist; any that failed stays null.
  return titleFont_ && textFont_ && whiteBrush_;
}

void GUIRes::Release() {
  titleFont_.reset();
  textFont_.reset();
  whiteBrush_.reset();
}

GUIRes& GetGUIRes() {
  // Never deleted, so no destructor runs for it at process exit.
  static GUIRes* resources = new GUIRes();  // lives to the end of the process
  return *resources;
}

int ScreenDpiX() {
  ScreenDC screen;
  // Falls back to 96 when no screen DC can be had.
  return screen.get() ? ::GetDeviceCaps(screen.get(), LOGPIXELSX) : 96;
}

int ScreenDpiY() {
  ScreenDC screen;
  return screen.get() ? ::GetDeviceCaps(screen.get(), LOGPIXELSY) : 96;
}

bool FontHasGlyphs(HDC dc, const std::wstring& text) {
  std::wstring visible;
  for (wchar_t c : text) {
    // Control characters, the space, the no-break space and U+2000 to U+200F are left out of the
    // check.
    if (c > L' ' && c != 0x00A0 && !(c >= 0x2000 && c <= 0x200F)) visible += c;
  }
  // Text with nothing visible counts as drawn.
  if (visible.empty()) return true;
  std::vector<WORD> glyphs(visible.size());
  // With GGI_MARK_NONEXISTING_GLYPHS, missing characters come back as 0xFFFF, which the loop below
  // checks for. A GDI_ERROR counts as not drawn.
  if (::GetGlyphIndicesW(dc, visible.c_str(), static_cast<int>(visible.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
    return false;
  }
  for (WORD glyph : glyphs) {
    if (glyph == 0xFFFF) return false;
  }
  return true;
}

}  // namespace ui
