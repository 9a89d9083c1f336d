#include "ui/guires.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/strings.h"
#include "ui/bmpstatic.h"
#include "ui/dialog.h"
#include "ui/dialogtexts.h"
#include "ui/fontrules.h"
#include "ui/res/resource.h"
#include "ui/uitest_win.h"

namespace ui {
namespace {

LOGFONTW FontOf(HFONT font) {
  LOGFONTW info{};
  ::GetObjectW(font, sizeof(info), &info);
  return info;
}

TEST(GUIRes, FontsForTheScreen) {
  GUIRes resources;
  ASSERT_TRUE(resources.Create());
  const LOGFONTW title = FontOf(resources.titleFont());
  EXPECT_EQ(title.lfHeight, TitleFontCellHeight(ScreenDpiY()));
  EXPECT_EQ(title.lfWeight, FW_BOLD);
  EXPECT_EQ(title.lfQuality, ANTIALIASED_QUALITY);
  const LOGFONTW text = FontOf(resources.textFont());
  EXPECT_EQ(text.lfHeight, FontHeightForPoints(TextFontPoints(ScreenDpiX()), ScreenDpiY()));
  EXPECT_EQ(text.lfWeight, 0);
  EXPECT_EQ(text.lfCharSet, DEFAULT_CHARSET);
  EXPECT_STREQ(text.lfFaceName, L"MS Shell Dlg");
  // As drawn: a bold face for the heading.
  HDC screen = ::GetDC(nullptr);
  HGDIOBJ old = ::SelectObject(screen, resources.titleFont());
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(screen, &metrics);
  wchar_t face[LF_FACESIZE] = {};
  ::GetTextFaceW(screen, LF_FACESIZE, face);
  EXPECT_GE(metrics.tmWeight, FW_SEMIBOLD) << Basalt::WideToUtf8(face);
  ::SelectObject(screen, old);
  ::ReleaseDC(nullptr, screen);
  LOGBRUSH brush{};
  ASSERT_TRUE(::GetObjectW(resources.whiteBrush(), sizeof(brush), &brush));
  EXPECT_EQ(brush.lbColor, RGB(255, 255, 255));
}

// In every language the heading is bold and both fonts use one face.
TEST(GUIRes, HeadingIsBoldInEveryLanguage) {
  HDC screen = ::GetDC(nullptr);
  for (const std::wstring& language : testing::ManifestLanguages()) {
    testing::TestHost host(language);
    std::wstring sample;
    for (int32_t id = 128; id <= 170; ++id) sample += host.GetString(id);
    GUIRes resources;
    ASSERT_TRUE(resources.Create(language, sample));
    HGDIOBJ old = ::SelectObject(screen, resources.titleFont());
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(screen, &metrics);
    wchar_t title[LF_FACESIZE] = {};
    ::GetTextFaceW(screen, LF_FACESIZE, title);
    ::SelectObject(screen, resources.textFont());
    wchar_t text[LF_FACESIZE] = {};
    ::GetTextFaceW(screen, LF_FACESIZE, text);
    ::SelectObject(screen, old);
    EXPECT_GE(metrics.tmWeight, FW_SEMIBOLD) << Basalt::WideToUtf8(language) << " " << Basalt::WideToUtf8(title);
    EXPECT_EQ(std::wstring(title), std::wstring(text)) << Basalt::WideToUtf8(language);
  }
  ::ReleaseDC(nullptr, screen);
}

TEST(GUIRes, ReleaseDeletesEachResourceOnce) {
  GUIRes resources;
  ASSERT_TRUE(resources.Create());
  const HGDIOBJ objects[] = {resources.titleFont(), resources.textFont(), resources.whiteBrush()};
  resources.Release();
  for (HGDIOBJ object : objects) EXPECT_EQ(::GetObjectType(object), 0u) << "deleted";
  EXPECT_EQ(resources.titleFont(), nullptr);
  resources.Release();  // nothing left to delete
  // Creating again replaces nothing that is still in use elsewhere.
  ASSERT_TRUE(resources.Create());
  ASSERT_TRUE(resources.Create());
}

// The texts a language shows in the dialogs, as one sample.
std::wstring DialogSample(testing::TestHost& host) {
  std::wstring sample;
  for (const auto* table : {&MainDialogTexts(), &UpdateDialogTexts(), &NetworkErrorDialogTexts()}) {
    for (const DialogText& text : *table) sample += host.GetString(text.stringId);
  }
  for (int32_t id : {154, 168, 140, 129, 137, 138, 139, 146, 150}) sample += host.GetString(id);
  return sample;
}

// Every language's texts are drawn with glyphs of a real font (no boxes),
// with the title and the text font alike.
TEST(GUIRes, EveryLanguageHasGlyphs) {
  HDC screen = ::GetDC(nullptr);
  for (const std::wstring& language : testing::ManifestLanguages()) {
    testing::TestHost host(language);
    const std::wstring sample = DialogSample(host);
    GUIRes resources;
    ASSERT_TRUE(resources.Create(language, sample));
    for (HFONT font : {resources.textFont(), resources.titleFont()}) {
      HGDIOBJ old = ::SelectObject(screen, font);
      wchar_t face[LF_FACESIZE] = {};
      ::GetTextFaceW(screen, LF_FACESIZE, face);
      EXPECT_TRUE(FontHasGlyphs(screen, sample))
          << "language " << Basalt::WideToUtf8(language) << ": " << Basalt::WideToUtf8(face) << " lacks glyphs";
      ::SelectObject(screen, old);
    }
    EXPECT_EQ(FontOf(resources.textFont()).lfCharSet, CharsetForLanguage(language));
  }
  ::ReleaseDC(nullptr, screen);
}

// The ink `font` lays down for `text`, black on white, in a bitmap of its
// own: the sum of every pixel's darkness, in whole pixels.
long InkOf(HFONT font, const std::wstring& text) {
  HDC dc = ::CreateCompatibleDC(nullptr);
  HGDIOBJ oldFont = ::SelectObject(dc, font);
  SIZE extent{};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  // Room for overhangs on either side of the advance.
  const int width = extent.cx + 2 * extent.cy, height = 2 * extent.cy;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Basalt::ScopedBitmap canvas(::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  long ink = 0;
  if (canvas && bits) {
    HGDIOBJ oldBitmap = ::SelectObject(dc, canvas.get());
    RECT all{0, 0, width, height};
    ::FillRect(dc, &all, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    ::SetTextColor(dc, RGB(0, 0, 0));
    ::SetBkMode(dc, TRANSPARENT);
    ::ExtTextOutW(dc, extent.cy, extent.cy / 2, 0, nullptr, text.c_str(), static_cast<UINT>(text.size()), nullptr);
    ::GdiFlush();
    const auto* pixels = static_cast<const DWORD*>(bits);
    for (int i = 0; i < width * height; ++i) ink += 255 - (pixels[i] & 0xff);
    ::SelectObject(dc, oldBitmap);
  }
  ::SelectObject(dc, oldFont);
  ::DeleteDC(dc);
  return ink / 255;
}

// The heading as drawn has heavier strokes than the same face in regular
// weight: a face that only claims to be bold (a bold name and wider advances
// over regular outlines) passes the weight checks above but not this one.
TEST(GUIRes, HeadingDrawsBoldStrokes) {
  for (const std::wstring& language : testing::ManifestLanguages()) {
    testing::TestHost host(language);
    std::wstring heading;
    for (const DialogText& text : MainDialogTexts()) {
      if (text.font == TextFont::Title) heading += host.GetString(text.stringId);
    }
    GUIRes resources;
    ASSERT_TRUE(resources.Create(language, DialogSample(host)));
    LOGFONTW regular = FontOf(resources.titleFont());
    regular.lfWeight = FW_NORMAL;
    Basalt::ScopedFont plain(::CreateFontIndirectW(&regular));
    ASSERT_TRUE(plain);
    const long bold = InkOf(resources.titleFont(), heading);
    const long normal = InkOf(plain.get(), heading);
    ASSERT_GT(normal, 0) << Basalt::WideToUtf8(language) << ": the heading drew nothing";
    // Bold faces and Wine's emboldening both lay down about half as much
    // ink again; the same strokes lay down as much.
    EXPECT_GE(bold * 5, normal * 6) << Basalt::WideToUtf8(language) << " " << Basalt::WideToUtf8(resources.faceName())
                                    << ": bold " << bold << " against regular " << normal;
  }
}

// Window captions draw their buttons (minimise, maximise, close) as the
// letters of the symbol face "Marlett"; without it they read "0 1 r".
TEST(DialogFonts, CaptionButtonsHaveTheirSymbolFace) {
  LOGFONTW query{};
  query.lfHeight = -13;
  query.lfCharSet = SYMBOL_CHARSET;
  lstrcpynW(query.lfFaceName, L"Marlett", LF_FACESIZE);
  Basalt::ScopedFont font(::CreateFontIndirectW(&query));
  ASSERT_TRUE(font);
  HDC dc = ::CreateCompatibleDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, font.get());
  wchar_t face[LF_FACESIZE] = {};
  ::GetTextFaceW(dc, LF_FACESIZE, face);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  EXPECT_STREQ(face, L"Marlett");
  EXPECT_EQ(metrics.tmCharSet, SYMBOL_CHARSET) << Basalt::WideToUtf8(face);
  // Minimise, maximise, restore and close.
  EXPECT_TRUE(FontHasGlyphs(dc, L"012r")) << Basalt::WideToUtf8(face);
  ::SelectObject(dc, old);
  ::DeleteDC(dc);
}

using PanelDialog = testing::TemplateDialog<IDD_MAIN>;

COLORREF PixelOf(HDC dc, int x, int y) { return ::GetPixel(dc, x, y); }

bool Near(COLORREF a, COLORREF b, int tolerance) {
  return std::abs(GetRValue(a) - GetRValue(b)) <= tolerance && std::abs(GetGValue(a) - GetGValue(b)) <= tolerance &&
         std::abs(GetBValue(a) - GetBValue(b)) <= tolerance;
}

TEST(BmpStaticCtrl, TakesOverTheControl) {
  PanelDialog dialog;
  ASSERT_NE(dialog.Create(nullptr), nullptr);
  HWND control = ::GetDlgItem(dialog, IDC_PICTURE);
  ::SetWindowLongPtrW(control, GWL_EXSTYLE, ::GetWindowLongPtrW(control, GWL_EXSTYLE) | WS_EX_STATICEDGE);
  CBmpStaticCtrl picture;
  ASSERT_TRUE(picture.Attach(control));
  const LONG_PTR style = ::GetWindowLongPtrW(control, GWL_STYLE);
  EXPECT_EQ(style & SS_TYPEMASK, SS_OWNERDRAW);
  EXPECT_TRUE(style & SS_NOTIFY);
  EXPECT_TRUE(style & WS_CLIPCHILDREN);
  EXPECT_TRUE(style & WS_CLIPSIBLINGS);
  EXPECT_FALSE(::GetWindowLongPtrW(control, GWL_EXSTYLE) & WS_EX_STATICEDGE);
  EXPECT_EQ(::SendMessageW(control, WM_ERASEBKGND, 0, 0), 1);
  dialog.DestroyWindow();
}

TEST(BmpStaticCtrl, SecondBitmapDeletesTheFirst) {
  CBmpStaticCtrl picture;
  HBITMAP first = LoadBitmapResource(IDB_PANEL);
  ASSERT_NE(first, nullptr);
  picture.SetBitmap(first);
  HBITMAP second = LoadBitmapResource(IDB_PANEL);
  picture.SetBitmap(second);
  EXPECT_EQ(::GetObjectType(first), 0u);
  EXPECT_EQ(::GetObjectType(second), static_cast<DWORD>(OBJ_BITMAP));
}

TEST(BmpStaticCtrl, StretchesTheBitmapOverTheControl) {
  PanelDialog dialog;
  ASSERT_NE(dialog.Create(nullptr), nullptr);
  CBmpStaticCtrl picture;
  ASSERT_TRUE(picture.Attach(::GetDlgItem(dialog, IDC_PICTURE)));
  HBITMAP panel = LoadBitmapResource(IDB_PANEL);
  ASSERT_NE(panel, nullptr);
  BITMAP info{};
  ::GetObjectW(panel, sizeof(info), &info);
  EXPECT_EQ(info.bmWidth, 164);
  EXPECT_EQ(info.bmHeight, 314);
  EXPECT_EQ(info.bmBitsPixel, 32);

  // The bitmap's own colours at points away from the figure, to compare
  // with the control's, with some tolerance for the smoothing of the stretch.
  HDC screen = ::GetDC(nullptr);
  HDC source = ::CreateCompatibleDC(screen);
  HGDIOBJ oldSource = ::SelectObject(source, panel);
  const Rect area = picture.ClientRect();
  const double xs[] = {0.1, 0.5, 0.9};
  const double ys[] = {0.05, 0.9, 0.97};
  COLORREF want[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      want[i][j] = PixelOf(source, static_cast<int>(xs[i] * info.bmWidth), static_cast<int>(ys[j] * info.bmHeight));
    }
  }
  ::SelectObject(source, oldSource);  // a bitmap draws from one DC at a time
  ::DeleteDC(source);
  HDC target = ::CreateCompatibleDC(screen);
  HBITMAP canvas = ::CreateCompatibleBitmap(screen, area.width(), area.height());
  HGDIOBJ oldTarget = ::SelectObject(target, canvas);
  picture.SetBitmap(panel);
  ::SendMessageW(picture.hwnd(), WM_PRINTCLIENT, reinterpret_cast<WPARAM>(target), PRF_CLIENT);

  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const COLORREF got =
          PixelOf(target, static_cast<int>(xs[i] * area.width()), static_cast<int>(ys[j] * area.height()));
      EXPECT_TRUE(Near(want[i][j], got, 24))
          << xs[i] << "," << ys[j] << " want " << std::hex << want[i][j] << " got " << got;
    }
  }
  ::SelectObject(target, oldTarget);
  ::DeleteObject(canvas);
  ::DeleteDC(target);
  ::ReleaseDC(nullptr, screen);
  dialog.DestroyWindow();
}

}  // namespace
}  // namespace ui
