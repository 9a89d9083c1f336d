// Shows one of the user interface's windows, as the product shows it, for
// scripts/screenshots: ui_gallery.exe <language id> <network|main|update|tray>
// <seconds> <rect file>. Once the window is up it writes the screen
// rectangle to photograph into <rect file> ("left top right bottom"), then
// closes after <seconds>.
#include "foundation/win.h"

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/language.h"
#include "config/product_manifest.h"
#include "ui/appmodule.h"
#include "ui/apphost.h"
#include "ui/bmpstatic.h"
#include "ui/dialog.h"
#include "ui/dialogtexts_win.h"
#include "ui/guires.h"
#include "ui/networkerrordlg.h"
#include "ui/progressline.h"
#include "ui/res/resource.h"
#include "ui/texts.h"
#include "ui/trayicon.h"

namespace {

using namespace ui;

class GalleryHost : public IAppHost {
 public:
  explicit GalleryHost(std::wstring language) {
    strings_.Load(ProductManifest::LoadManifestResource(L"NORVIK_LANG_MANIFEST"), language);
  }
  std::wstring GetString(int32_t id) override { return strings_.GetString(id); }
  bool IsRunning() override { return true; }
  bool IsInTray() override { return true; }
  void SetInTray(bool) override {}
  void SetMainWindow(HWND) override {}

 private:
  LanguageManifest strings_;
};

const DialogValues kValues{L"Sample Product", L"3.0", L"3.1.0.200", L"31.12.2026"};

// The main or update dialog's template with its texts and picture, as the
// dialogs will set them up.
class LayoutDialog : public CDialogBase {
 public:
  LayoutDialog(int id, GalleryHost& host) : CDialogBase(id), host_(host) {}

 protected:
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) override {
    if (message == WM_INITDIALOG) {
      const GUIRes& resources = GetGUIRes();
      const bool main = templateId() == IDD_MAIN;
      ApplyDialogTexts(hwnd_, main ? MainDialogTexts() : UpdateDialogTexts(), host_, kValues, resources);
      SetWindowText(FillPlaceholders(host_.GetString(129), {kValues.productName}));
      picture_.Attach(GetDlgItem(IDC_PICTURE));
      picture_.SetBitmap(LoadBitmapResource(IDB_PANEL));
      bigIcon_.reset(LoadIconResource(IDI_PRODUCT, ::GetSystemMetrics(SM_CXICON)));
      smallIcon_.reset(LoadIconResource(IDI_PRODUCT, ::GetSystemMetrics(SM_CXSMICON)));
      SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_.get()));
      SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_.get()));
      if (main) {
        const CWindow status = GetDlgItem(IDC_STATUS);
        status.SetFont(resources.textFont());
        TransferRateReading rate;
        rate.rate = 512;
        status.SetWindowText(FillPlaceholders(host_.GetString(139), {kValues.productName}) +
                             FormatProgressLine(52428800, 19922944, rate));
        const CProgressBarCtrl bar(GetDlgItem(IDC_PROGRESS));
        bar.SetRange(0, 100);
        bar.SetPos(38);
      }
      result = TRUE;
      return true;
    }
    if (message == WM_CTLCOLORSTATIC) {
      ::SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
      result = reinterpret_cast<LRESULT>(GetGUIRes().whiteBrush());
      return true;
    }
    return false;
  }

 private:
  GalleryHost& host_;
  CBmpStaticCtrl picture_;
  Basalt::ScopedIcon bigIcon_;
  Basalt::ScopedIcon smallIcon_;
};

// A strip of the notification-area icons as the shell draws them: the ten
// frames, the active and the paused icon, at the small-icon size and 16x16.
class IconStrip {
 public:
  explicit IconStrip(HINSTANCE instance) {
    WNDCLASSW type{};
    type.lpfnWndProc = &IconStrip::Proc;
    type.hInstance = instance;
    type.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    type.lpszClassName = L"NorvikIconStrip";
    ::RegisterClassW(&type);
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, type.lpszClassName, L"Notification-area icons",
                                WS_POPUP | WS_BORDER, 20, 20, 12 * 28 + 16, 2 * 30 + 12, nullptr, nullptr, instance,
                                nullptr);
  }
  HWND window() const { return window_; }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_PAINT) return ::DefWindowProcW(window, message, wParam, lParam);
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(window, &paint);
    const int sizes[] = {16, ::GetSystemMetrics(SM_CXSMICON)};
    for (int row = 0; row < 2; ++row) {
      for (int i = 0; i < 12; ++i) {
        const int id = i < 10 ? IDI_TRAY_FRAME_FIRST + i : (i == 10 ? IDI_TRAY_ACTIVE : IDI_TRAY_PAUSED);
        Basalt::ScopedIcon icon(LoadIconResource(id, sizes[row]));
        ::DrawIconEx(dc, 8 + i * 28, 8 + row * 30, icon.get(), sizes[row], sizes[row], 0, nullptr, DI_NORMAL);
      }
    }
    ::EndPaint(window, &paint);
    return 0;
  }
  HWND window_;
};

std::wstring Sample(GalleryHost& host) {
  std::wstring sample;
  for (int32_t id = 128; id <= 170; ++id) sample += host.GetString(id);
  return sample;
}

void WriteRect(const std::wstring& file, const RECT& r) {
  if (FILE* out = _wfopen(file.c_str(), L"w")) {
    std::fprintf(out, "%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    std::fclose(out);
  }
}

void CALLBACK CloseMenu(HWND, UINT, UINT_PTR, DWORD) { ::EndMenu(); }

RECT Union(const RECT& a, const RECT& b) {
  RECT u;
  ::UnionRect(&u, &a, &b);
  return u;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  if (__argc < 5) return 2;
  const std::wstring language = __wargv[1];
  const std::wstring mode = __wargv[2];
  const int seconds = _wtoi(__wargv[3]);
  const std::wstring rectFile = __wargv[4];

  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  CAppModule module;
  module.Init(instance);
  GalleryHost host(language);
  GetGUIRes().Create(language, Sample(host));

  HWND shown = nullptr;
  std::unique_ptr<CNetworkErrorDlg> network;
  std::unique_ptr<LayoutDialog> layout;
  std::unique_ptr<IconStrip> strip;
  if (mode == L"network") {
    ProxyFields fields{L"proxy.example.com", L"jsmith", L"secret", L"3128", true};
    network.reset(new CNetworkErrorDlg(host, FillPlaceholders(host.GetString(168), {kValues.productName}),
                                       FillPlaceholders(host.GetString(140), {kValues.productName}), fields));
    shown = network->Create(nullptr);
  } else if (mode == L"main" || mode == L"update") {
    layout.reset(new LayoutDialog(mode == L"main" ? IDD_MAIN : IDD_UPDATE, host));
    shown = layout->Create(nullptr);
  } else if (mode == L"tray") {
    strip.reset(new IconStrip(instance));
    shown = strip->window();
  }
  if (!shown) return 3;
  ::SetWindowPos(shown, HWND_TOP, 20, 20, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  ::UpdateWindow(shown);
  ::SetForegroundWindow(shown);
  RECT area{};
  ::GetWindowRect(shown, &area);

  if (mode == L"tray") {
    // The menu as a right click on the icon opens it, below the strip.
    Basalt::ScopedMenu menu(::LoadMenuW(instance, MAKEINTRESOURCEW(IDR_TRAY_MENU)));
    HMENU popup = ::GetSubMenu(menu.get(), 0);
    PrepareTrayMenu(popup, host);
    ::SetMenuDefaultItem(popup, ID_TRAY_RESTORE, FALSE);
    const RECT menuArea{area.left, area.bottom + 8, area.left + 260, area.bottom + 8 + 140};
    WriteRect(rectFile, Union(area, menuArea));
    ::SetTimer(shown, 1, seconds * 1000, &CloseMenu);
    ::TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_LEFTBUTTON, area.left + 40, area.bottom + 8, 0, shown,
                     nullptr);
    return 0;
  }

  WriteRect(rectFile, area);
  const DWORD end = ::GetTickCount() + seconds * 1000;
  MSG msg;
  while (::GetTickCount() < end) {
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (!::IsDialogMessageW(shown, &msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    ::Sleep(20);
  }
  ::DestroyWindow(shown);
  return 0;
}
