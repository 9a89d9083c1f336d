// Every text of the dialogs fits its control in every language: each text is
// measured with the font it is shown in, against the control's size on this
// screen. Prints the tightest control per language.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "ui/dialog.h"
#include "ui/dialogtexts.h"
#include "ui/dialogtexts_win.h"
#include "ui/guires.h"
#include "ui/networkerrordlg.h"
#include "ui/progressline.h"
#include "ui/res/resource.h"
#include "ui/texts.h"
#include "ui/uitest_win.h"

namespace ui {
namespace {

const DialogValues kValues{L"Sample Product", L"3.0", L"3.1.0.200", L"31.12.2026"};
// The widest progress line the status text can show: byte counts to 9.5 GiB,
// a rate beyond a gigabit line, the longest time left shown.
const wchar_t kWidestProgressLine[] = L"\r\n9999999/9999999 KB (999999 KB/s, -99:59:59) 100%";

// Space a push button needs around its text (frame and focus rectangle).
constexpr int kButtonMargin = 6;
// Group box: the caption starts this far in and needs as much on its right.
constexpr int kGroupCaptionIndent = 8;
// Between a check box's box and its text.
constexpr int kCheckGap = 4;

struct Fit {
  std::string dialog;
  std::string control;
  int needWidth;
  int needHeight;
  int width;
  int height;
  bool wraps;
  // Room left: below a wrapping text, beside a one-line one.
  int slack() const { return wraps ? height - needHeight : width - needWidth; }
};

std::string ControlName(int id) {
  switch (id) {
    case IDC_TITLE: return "title 1027";
    case IDC_LINE1: return "line 1028";
    case IDC_LINE2: return "line 1029";
    case IDC_STATUS: return "status 1023";
    case IDC_VERSION: return "version 1038";
    case IDC_PAUSE: return "Pause/Resume 1020";
    case IDC_EXIT: return "Exit 1021";
    case IDC_DOWNLOAD: return "Download 1035";
    case IDC_IGNORE: return "Ignore 1036";
    case IDC_RETRY: return "Retry 1044";
    case IDC_MESSAGE: return "message 5001";
    case IDC_PROXY_GROUP: return "group box";
    case IDC_USE_PROXY: return "check box 1030";
    case IDC_ADDRESS_LABEL: return "Address: 1040";
    case IDC_USER_LABEL: return "Username: 1041";
    case IDC_PORT_LABEL: return "Port: 1042";
    case IDC_PASSWORD_LABEL: return "Password: 1043";
    default: return std::to_string(id);
  }
}

// Measures `text` in `control` as the control draws it.
Fit Measure(const std::string& dialog, HWND control, const std::wstring& text) {
  const CWindow window(control);
  const Rect client = window.ClientRect();
  HDC dc = ::GetDC(control);
  HGDIOBJ old = ::SelectObject(dc, window.GetFont());
  const LONG_PTR style = ::GetWindowLongPtrW(control, GWL_STYLE);
  wchar_t className[32] = {};
  ::GetClassNameW(control, className, 32);
  Fit fit{dialog, ControlName(::GetDlgCtrlID(control)), 0, 0, client.width(), client.height(), false};
  RECT r{0, 0, client.width(), 0};
  if (lstrcmpiW(className, L"Button") == 0) {
    ::DrawTextW(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE);
    const LONG_PTR kind = style & BS_TYPEMASK;
    if (kind == BS_GROUPBOX) {
      fit.needWidth = r.right + 2 * kGroupCaptionIndent;
      fit.needHeight = 0;
    } else if (kind == BS_AUTOCHECKBOX || kind == BS_CHECKBOX) {
      fit.needWidth = r.right + ::GetSystemMetrics(SM_CXMENUCHECK) + kCheckGap;
      fit.needHeight = r.bottom;
    } else {
      fit.needWidth = r.right + 2 * kButtonMargin;
      fit.needHeight = r.bottom;
    }
  } else {
    // A vertically centred text is one line; the others wrap.
    const bool oneLine = (style & SS_CENTERIMAGE) != 0;
    UINT flags = DT_CALCRECT | DT_EXPANDTABS | (oneLine ? DT_SINGLELINE : DT_WORDBREAK);
    if (style & SS_NOPREFIX) flags |= DT_NOPREFIX;
    ::DrawTextW(dc, text.c_str(), -1, &r, flags);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc, &metrics);
    fit.wraps = !oneLine && client.height() >= 2 * metrics.tmHeight;  // room for more than one line
    fit.needWidth = r.right;  // a word longer than the line widens the rectangle
    fit.needHeight = r.bottom;
  }
  ::SelectObject(dc, old);
  ::ReleaseDC(control, dc);
  return fit;
}

std::vector<Fit> MeasureTable(const std::string& dialog, HWND window, const std::vector<DialogText>& table) {
  std::vector<Fit> fits;
  for (const DialogText& text : table) {
    HWND control = ::GetDlgItem(window, text.controlId);
    fits.push_back(Measure(dialog, control, CWindow(control).GetWindowText()));
  }
  return fits;
}

std::vector<Fit> MeasureLanguage(const std::wstring& language) {
  testing::TestHost host(language);
  std::wstring sample;
  for (int32_t id = 128; id <= 171; ++id) sample += host.GetString(id);
  GUIRes& resources = GetGUIRes();
  EXPECT_TRUE(resources.Create(language, sample));
  std::vector<Fit> fits;

  testing::TemplateDialog<IDD_MAIN> main;
  EXPECT_NE(main.Create(nullptr), nullptr);
  ApplyDialogTexts(main, MainDialogTexts(), host, kValues, resources);
  for (const Fit& fit : MeasureTable("main", main, MainDialogTexts())) fits.push_back(fit);
  HWND status = main.GetDlgItem(IDC_STATUS);
  CWindow(status).SetFont(resources.textFont());
  const std::wstring paused = host.GetString(kPausedStringId);
  for (int32_t id : StatusTextStringIds()) {
    const std::wstring text = FillPlaceholders(host.GetString(id), {kValues.productName});
    fits.push_back(Measure("main", status, WithPausedPrefix(paused, text) + kWidestProgressLine));
  }
  // The buttons as the dialog labels them, with their access keys.
  const MainButtonTexts buttons = MainDialogButtonTexts([&host](int32_t id) { return host.GetString(id); });
  HWND pause = main.GetDlgItem(IDC_PAUSE);
  fits.push_back(Measure("main", pause, buttons.pause));
  fits.push_back(Measure("main", pause, buttons.resume));
  fits.push_back(Measure("main", main.GetDlgItem(IDC_EXIT), buttons.exit));
  main.DestroyWindow();

  testing::TemplateDialog<IDD_UPDATE> update;
  EXPECT_NE(update.Create(nullptr), nullptr);
  ApplyDialogTexts(update, UpdateDialogTexts(), host, kValues, resources);
  for (const Fit& fit : MeasureTable("update", update, UpdateDialogTexts())) fits.push_back(fit);
  update.DestroyWindow();

  for (int32_t messageId : {154, 168}) {
    const std::wstring message = FillPlaceholders(host.GetString(messageId), {kValues.productName});
    const std::wstring title = FillPlaceholders(host.GetString(140), {kValues.productName});
    CNetworkErrorDlg network(host, message, title, ProxyFields());
    EXPECT_NE(network.Create(nullptr), nullptr);
    for (const Fit& fit : MeasureTable("network", network, NetworkErrorDialogTexts())) fits.push_back(fit);
    HWND control = network.GetDlgItem(IDC_MESSAGE);
    fits.push_back(Measure("network", control, CWindow(control).GetWindowText()));
    network.DestroyWindow();
  }
  return fits;
}

TEST(TextFit, EveryTextFitsItsControlInEveryLanguage) {
  std::printf("text fit at %d DPI: the tightest control per language (slack in pixels)\n", ScreenDpiX());
  std::printf("%-6s %-8s %-20s %6s %12s %12s\n", "lang", "dialog", "control", "slack", "need (w x h)",
              "have (w x h)");
  for (const std::wstring& language : testing::ManifestLanguages()) {
    const std::vector<Fit> fits = MeasureLanguage(language);
    ASSERT_FALSE(fits.empty());
    const Fit* tightest = &fits.front();
    for (const Fit& fit : fits) {
      if (fit.slack() < tightest->slack()) tightest = &fit;
      EXPECT_TRUE(fit.needWidth <= fit.width && fit.needHeight <= fit.height)
          << "language " << Basalt::WideToUtf8(language) << ", " << fit.dialog << " dialog, " << fit.control
          << ": text needs " << fit.needWidth << "x" << fit.needHeight << " px, control has " << fit.width << "x"
          << fit.height << " px (over by " << std::max(fit.needWidth - fit.width, 0) << " x "
          << std::max(fit.needHeight - fit.height, 0) << ")";
    }
    std::printf("%-6s %-8s %-20s %6d %5dx%-6d %5dx%-6d\n", Basalt::WideToUtf8(language).c_str(),
                tightest->dialog.c_str(), tightest->control.c_str(), tightest->slack(), tightest->needWidth,
                tightest->needHeight, tightest->width, tightest->height);
  }
  std::fflush(stdout);
  GetGUIRes().Release();
}

}  // namespace
}  // namespace ui
