/*
 * Implements the shared dialog look and the helpers the dialogs call from their message handlers.
 * Apply must run once the dialog window exists, since it restyles and subclasses its controls. The
 * colour helpers answer WM_CTLCOLORSTATIC and the colour-change messages. DiscardPostedReports
 * frees the heap payloads of reports still queued as a window is destroyed. High contrast is read
 * from the system unless an override is set.
 */
#include "ui/dialogchrome.h"

#include "ui/appmessages.h"
#include "ui/geometry.h"
#include "ui/guires.h"
#include "ui/res/resource.h"
#include "ui/trayicon.h"

namespace ui {

void DialogChrome::Apply(HWND dialog) {
  const CWindow window(dialog);
  // The panel behind the texts paints as they do (WM_CTLCOLORSTATIC), not in
  // a fixed system colour that high contrast would leave behind.
  const CWindow panel = window.GetDlgItem(IDC_PANEL_BACKGROUND);
  panel.ModifyStyle(SS_TYPEMASK, SS_LEFT);
  panel.Redraw();
  picture_.Attach(window.GetDlgItem(IDC_PICTURE));
  const int scale = PanelScaleFor(window.GetDlgItem(IDC_PICTURE).ClientRect().width());
  // Any scale other than 2 uses the single-size bitmap.
  picture_.SetBitmap(LoadBitmapResource(scale == 2 ? IDB_PANEL_2X : IDB_PANEL));
  bigIcon_.reset(LoadIconResource(IDI_PRODUCT, ::GetSystemMetrics(SM_CXICON)));
  smallIcon_.reset(LoadIconResource(IDI_PRODUCT, ::GetSystemMetrics(SM_CXSMICON)));
  window.SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_.get()));
  window.SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_.get()));
}

namespace {

// -1: ask the system; 0 or 1: what OverrideHighContrast said.
int highContrastOverride = -1;

BOOL CALLBACK TellChild(HWND child, LPARAM param) {
  const MSG* msg = reinterpret_cast<const MSG*>(param);
  ::SendMessageW(child, msg->message, msg->wParam, msg->lParam);
  return TRUE;
}

}  // namespace

bool IsHighContrast() {
  if (highContrastOverride >= 0) return highContrastOverride != 0;
  HIGHCONTRASTW contrast{};
  contrast.cbSize = sizeof(contrast);
  // A failed query counts as no high contrast.
  return ::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0) &&
         (contrast.dwFlags & HCF_HIGHCONTRASTON);
}

void OverrideHighContrast(bool on) { highContrastOverride = on ? 1 : 0; }

void ResetHighContrast() { highContrastOverride = -1; }

LRESULT PanelStaticColours(HDC dc) {
  if (IsHighContrast()) {
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
    // System colour brushes belong to the system, so the dialog receives a brush it need not
    // delete.
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
  }
  ::SetTextColor(dc, RGB(0, 0, 0));
  ::SetBkColor(dc, RGB(255, 255, 255));
  return reinterpret_cast<LRESULT>(GetGUIRes().whiteBrush());
}

void OnColoursChanged(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // Common controls (the progress bar) keep their own copy of the colours.
  if (message == WM_SYSCOLORCHANGE) {
    MSG msg{dialog, message, wParam, lParam, 0, {}};
    ::EnumChildWindows(dialog, &TellChild, reinterpret_cast<LPARAM>(&msg));
  }
  ::RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
}

void DiscardPostedReports(HWND window) {
  MSG msg{};
  // Only posted messages within the report range are removed, one at a time until none is left.
  while (::PeekMessageW(&msg, window, EWM_TRAYANIMATE, EWM_PROGRESSBYTES, PM_REMOVE | PM_QS_POSTMESSAGE)) {
    switch (msg.message) {
      case EWM_STATUSTEXT:
      case EWM_TRAYSTATE:
        // The returned owner is a temporary, so the text is freed and the outstanding count drops
        // at the end of this statement; tray state payloads are freed the same way.
        if (msg.lParam) TakeStatusText(msg.lParam);
        break;
      case EWM_PROGRESSBYTES:
        TakeProgressBytes(msg.lParam);
        break;
      case WM_QUIT:
        // Taken whatever the filter: it is the loop's, so it goes back.
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      default:
        break;
    }
  }
}

int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& title, int32_t kind) {
  // An unknown kind maps to style 0, which gives an OK button and no icon.
  return ::MessageBoxW(owner, text.c_str(), title.c_str(), MessageBoxStyleFor(kind));
}

}  // namespace ui
