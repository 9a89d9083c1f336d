#include "ui/dialogchrome.h"

#include "ui/appmessages.h"
#include "ui/guires.h"
#include "ui/res/resource.h"
#include "ui/trayicon.h"

namespace ui {

void DialogChrome::Apply(HWND dialog) {
  const CWindow window(dialog);
  picture_.Attach(window.GetDlgItem(IDC_PICTURE));
  picture_.SetBitmap(LoadBitmapResource(IDB_PANEL));
  bigIcon_.reset(LoadIconResource(IDI_PRODUCT, ::GetSystemMetrics(SM_CXICON)));
  smallIcon_.reset(LoadIconResource(IDI_PRODUCT, ::GetSystemMetrics(SM_CXSMICON)));
  window.SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_.get()));
  window.SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_.get()));
}

LRESULT WhiteStaticBackground(HDC dc) {
  ::SetBkColor(dc, RGB(255, 255, 255));
  return reinterpret_cast<LRESULT>(GetGUIRes().whiteBrush());
}

void DiscardPostedReports(HWND window) {
  MSG msg{};
  while (::PeekMessageW(&msg, window, EWM_TRAYANIMATE, EWM_PROGRESSBYTES, PM_REMOVE | PM_QS_POSTMESSAGE)) {
    switch (msg.message) {
      case EWM_STATUSTEXT:
      case EWM_TRAYSTATE:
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
  return ::MessageBoxW(owner, text.c_str(), title.c_str(), MessageBoxStyleFor(kind));
}

}  // namespace ui
