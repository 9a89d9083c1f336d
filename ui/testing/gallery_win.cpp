// Shows one of the user interface's windows, as the product shows it, for
// scripts/screenshots: ui_gallery.exe <language id>
// <network|main|main-paused|update|tray|server-identity> <seconds> <rect
// file> [hc-black|hc-white]; the last shows the windows in that
// high-contrast scheme (the system's colours for the time of the shot). The
// main and update dialogs are the real ones, driven by the messages the
// application sends them: a download in progress (or paused), an offer of a
// newer release, a server whose identity was refused (the error box over the
// main dialog). Once the window is up it writes the screen rectangle to
// photograph into <rect file> ("left top right bottom"), then closes after
// <seconds>.
#include "foundation/win.h"

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/language.h"
#include "config/product_manifest.h"
#include "installer/installerjobrules.h"
#include "ui/appmessages.h"
#include "ui/appmodule.h"
#include "ui/apphost.h"
#include "ui/dialog.h"
#include "ui/dialogchrome.h"
#include "ui/guires.h"
#include "ui/maindlg.h"
#include "ui/networkerrordlg.h"
#include "ui/res/resource.h"
#include "ui/texts.h"
#include "ui/trayicon.h"
#include "ui/updatedlg.h"

namespace {

using namespace ui;

const wchar_t kProductName[] = L"Sample Product";

class GalleryHost : public IAppHost {
 public:
  explicit GalleryHost(std::wstring language) {
    strings_.Load(ProductManifest::LoadManifestResource(L"NORVIK_LANG_MANIFEST"), language);
  }
  std::wstring GetString(int32_t id) override { return strings_.GetString(id); }
  bool IsRunning() override { return running_; }
  // As the application: the main window hears the new state.
  void SetRunning(bool running) override {
    running_ = running;
    const WPARAM flag = running ? 1 : 0;
    ::PostMessageW(window_, EWM_TRAYANIMATE, flag, 0);
    ::PostMessageW(window_, EWM_PAUSESTATE, flag, 0);
    ::PostMessageW(window_, EWM_TRAYSTATE, flag, 0);
  }
  bool IsInTray() override { return true; }
  void SetInTray(bool) override {}
  void SetMainWindow(HWND window) override { window_ = window; }
  bool StartInstallerJob(ProductManifest*, std::shared_ptr<ProgressControls>) override { return true; }
  void CancelJobs() override {}
  void KeepLogonRestart() override {}
  void SendPing(const std::wstring&) override {}

 private:
  LanguageManifest strings_;
  bool running_ = true;
  HWND window_ = nullptr;
};

// The gallery leaves the machine as it is.
class GalleryEnvironment : public ManifestEnvironment {
 public:
  std::wstring LanguageOverride() override { return std::wstring(); }
  std::wstring UserLanguageId() override { return L"0409"; }
  std::wstring CommonAppDataFolder() override { return L"C:\\ProgramData"; }
  bool CreateFolder(const std::wstring&) override { return true; }
  std::wstring TempFolder() override { return L"C:\\Temp\\"; }
};

// The notification-area icon is not what these pictures show.
class NoShell : public IShellNotify {
 public:
  bool Notify(DWORD, NOTIFYICONDATAW&) override { return true; }
};

const wchar_t kOfferAnswer[] =
    L"<smartupdate><retailupgrade><version>3.1.0.200</version><releasedate>2026-12-31</releasedate>"
    L"<download>http://127.0.0.1/3.1/SampleProductSetup.exe</download></retailupgrade></smartupdate>";

// The main dialog 38% into a 50 MiB download at 512 KB/s, as the workflow
// reports it; then paused if asked.
void ShowDownloadInProgress(CMainDlg& dialog, GalleryHost& host, uint32_t& tick, bool paused) {
  dialog.SendMessage(EWM_PROGRESSRANGE, IDC_PROGRESS, HighWordParam(100));
  dialog.SendMessage(EWM_PROGRESSSTEP, IDC_PROGRESS, HighWordParam(38));
  const std::wstring status = FillPlaceholders(host.GetString(139), {kProductName});
  dialog.SendMessage(EWM_STATUSTEXT, IDC_STATUS, GiveStatusText(status.c_str()));
  tick = 1000;
  dialog.SendMessage(EWM_PROGRESSBYTES, IDC_STATUS, GiveProgressBytes(52428800, 19398656));
  tick = 2000;
  dialog.SendMessage(EWM_PROGRESSBYTES, IDC_STATUS, GiveProgressBytes(52428800, 19922944));
  if (paused) dialog.SendMessage(WM_COMMAND, ID_TRAY_PAUSE);
}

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
  for (int32_t id = 128; id <= 171; ++id) sample += host.GetString(id);
  return sample;
}

void WriteRect(const std::wstring& file, const RECT& r) {
  if (FILE* out = _wfopen(file.c_str(), L"w")) {
    std::fprintf(out, "%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    std::fclose(out);
  }
}

// The colours of the high-contrast schemes, and the ones they replace.
class HighContrastScheme {
 public:
  explicit HighContrastScheme(bool black) {
    const COLORREF ink = black ? RGB(255, 255, 255) : RGB(0, 0, 0);
    const COLORREF paper = black ? RGB(0, 0, 0) : RGB(255, 255, 255);
    const COLORREF accent = black ? RGB(26, 235, 255) : RGB(55, 0, 110);
    const COLORREF caption = black ? RGB(128, 0, 128) : RGB(0, 0, 0);
    const COLORREF grey = black ? RGB(0, 255, 0) : RGB(96, 0, 0);
    const struct {
      int element;
      COLORREF colour;
    } scheme[] = {
        {COLOR_WINDOW, paper},        {COLOR_WINDOWTEXT, ink},     {COLOR_BTNFACE, paper},
        {COLOR_BTNTEXT, ink},         {COLOR_3DHILIGHT, ink},      {COLOR_3DSHADOW, ink},
        {COLOR_3DDKSHADOW, ink},      {COLOR_3DLIGHT, ink},        {COLOR_HIGHLIGHT, accent},
        {COLOR_HIGHLIGHTTEXT, paper}, {COLOR_GRAYTEXT, grey},      {COLOR_ACTIVECAPTION, caption},
        {COLOR_CAPTIONTEXT, RGB(255, 255, 255)},                   {COLOR_GRADIENTACTIVECAPTION, caption},
        {COLOR_INACTIVECAPTION, paper}, {COLOR_INACTIVECAPTIONTEXT, grey},
        {COLOR_ACTIVEBORDER, paper},  {COLOR_WINDOWFRAME, ink},    {COLOR_BACKGROUND, paper},
    };
    for (const auto& entry : scheme) {
      elements_.push_back(entry.element);
      colours_.push_back(entry.colour);
      saved_.push_back(::GetSysColor(entry.element));
    }
    ::SetSysColors(static_cast<int>(elements_.size()), elements_.data(), colours_.data());
    OverrideHighContrast(true);
  }
  ~HighContrastScheme() {
    ResetHighContrast();
    ::SetSysColors(static_cast<int>(elements_.size()), elements_.data(), saved_.data());
  }

 private:
  std::vector<int> elements_;
  std::vector<COLORREF> colours_;
  std::vector<COLORREF> saved_;
};

void CALLBACK CloseMenu(HWND, UINT, UINT_PTR, DWORD) { ::EndMenu(); }
void CALLBACK Quit(HWND, UINT, UINT_PTR, DWORD) { ::PostQuitMessage(0); }

RECT Union(const RECT& a, const RECT& b) {
  RECT u;
  ::UnionRect(&u, &a, &b);
  return u;
}

// The server-identity shot: the dialog and the error box it opens.
HWND g_boxOwner = nullptr;
RECT g_boxOwnerArea{};
std::wstring g_boxRectFile;

void CALLBACK WriteRectOnceTheBoxIsUp(HWND, UINT, UINT_PTR timer, DWORD) {
  for (HWND box = ::GetWindow(::GetDesktopWindow(), GW_CHILD); box; box = ::GetWindow(box, GW_HWNDNEXT)) {
    if (::GetWindow(box, GW_OWNER) != g_boxOwner || !::IsWindowVisible(box)) continue;
    RECT boxArea{};
    ::GetWindowRect(box, &boxArea);
    WriteRect(g_boxRectFile, Union(g_boxOwnerArea, boxArea));
    ::KillTimer(nullptr, timer);
    return;
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  if (__argc < 5) return 2;
  const std::wstring language = __wargv[1];
  const std::wstring mode = __wargv[2];
  const int seconds = _wtoi(__wargv[3]);
  const std::wstring rectFile = __wargv[4];
  const std::wstring scheme = __argc > 5 ? __wargv[5] : L"";
  std::unique_ptr<HighContrastScheme> contrast;
  if (scheme == L"hc-black" || scheme == L"hc-white") contrast.reset(new HighContrastScheme(scheme == L"hc-black"));

  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  CAppModule module;
  module.Init(instance);
  CMessageLoop loop;
  ScopedMessageLoop registration(module, loop);
  GalleryHost host(language);
  GetGUIRes().Create(language, Sample(host));

  GalleryEnvironment environment;
  ProductManifest manifest(environment);
  if (!manifest.Load(ProductManifest::LoadManifestResource(L"NORVIK_MANIFEST"))) return 3;
  NoShell noShell;
  uint32_t tick = 0;
  HWND shown = nullptr;
  std::unique_ptr<CNetworkErrorDlg> network;
  std::unique_ptr<CMainDlg> main;
  std::unique_ptr<CUpdateDlg> update;
  std::unique_ptr<IconStrip> strip;
  if (mode == L"network") {
    ProxyFields fields{L"proxy.example.com", L"jsmith", L"secret", L"3128", true};
    network.reset(new CNetworkErrorDlg(host, FillPlaceholders(host.GetString(168), {kProductName}),
                                       FillPlaceholders(host.GetString(140), {kProductName}), fields));
    shown = network->Create(nullptr);
  } else if (mode == L"main" || mode == L"main-paused" || mode == L"server-identity") {
    MainDlgEnvironment seams;
    seams.ticks = [&tick] { return tick; };
    seams.proxyServer = [] { return std::wstring(); };
    seams.shell = &noShell;
    main.reset(new CMainDlg(host, manifest, seams));
    shown = main->Create(nullptr);
    if (shown) ShowDownloadInProgress(*main, host, tick, mode == L"main-paused");
  } else if (mode == L"update") {
    update.reset(new CUpdateDlg(host, manifest, [](const std::wstring&) { return std::wstring(kOfferAnswer); }));
    if (!update->QuerySmartUpdate()) return 3;
    shown = update->Create(nullptr);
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

  if (mode == L"server-identity") {
    // The box the application asks for when a certificate is refused; its
    // rectangle joins the dialog's once it is up.
    g_boxOwner = shown;
    g_boxOwnerArea = area;
    g_boxRectFile = rectFile;
    ::SetTimer(nullptr, 0, 500, &WriteRectOnceTheBoxIsUp);
    ::SetTimer(nullptr, 0, seconds * 1000, &Quit);
    ::PostMessageW(shown, EWM_SHOWERROR, kServerIdentityStringId, 0);
    loop.Run();
    return 0;
  }

  WriteRect(rectFile, area);
  ::SetTimer(nullptr, 0, seconds * 1000, &Quit);
  loop.Run();
  return 0;
}
