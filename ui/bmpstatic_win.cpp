/*
 * Subclasses a dialog's static control and paints its bitmap itself, stretched to the client size.
 * It does so for WM_PAINT and for WM_PRINTCLIENT, into the DC it is given, and suppresses
 * background erasing so the bitmap is the only thing drawn.
 */
#include "ui/bmpstatic.h"

namespace ui {

CBmpStaticCtrl::~CBmpStaticCtrl() { UnsubclassWindow(); }

bool CBmpStaticCtrl::Attach(HWND control) {
  if (!SubclassWindow(control)) return false;
  ModifyStyle(SS_TYPEMASK, SS_OWNERDRAW | SS_NOTIFY | WS_CLIPCHILDREN | WS_CLIPSIBLINGS);
  ModifyStyleEx(WS_EX_STATICEDGE, 0);
  return true;
}

void CBmpStaticCtrl::SetBitmap(HBITMAP bitmap) {
  bitmap_.reset(bitmap);
  if (hwnd_) ::InvalidateRect(hwnd_, nullptr, FALSE);
}

bool CBmpStaticCtrl::ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_ERASEBKGND:
      result = 1;  // the bitmap covers everything; erasing would only flicker
      return true;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = ::BeginPaint(hwnd_, &paint);
      Draw(dc);
      ::EndPaint(hwnd_, &paint);
      result = 0;
      return true;
    }
    case WM_PRINTCLIENT:
      Draw(reinterpret_cast<HDC>(wParam));
      result = 0;
      return true;
    default:
      return false;
  }
}

void CBmpStaticCtrl::Draw(HDC dc) const {
  if (!bitmap_ || !dc) return;
  BITMAP info{};
  if (!::GetObjectW(bitmap_.get(), sizeof(info), &info)) return;
  const Rect area = ClientRect();
  HDC memory = ::CreateCompatibleDC(dc);
  if (!memory) return;
  HGDIOBJ old = ::SelectObject(memory, bitmap_.get());
  // HALFTONE averages pixels instead of dropping them and needs the brush origin reset. Each axis
  // scales on its own: a 200x400 bitmap in a 300x500 client grows 1.5 wide and 1.25 high.
  const int oldMode = ::SetStretchBltMode(dc, HALFTONE);
  ::SetBrushOrgEx(dc, 0, 0, nullptr);
  ::StretchBlt(dc, 0, 0, area.width(), area.height(), memory, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  ::SetStretchBltMode(dc, oldMode);
  ::SelectObject(memory, old);
  ::DeleteDC(memory);
}

HBITMAP LoadBitmapResource(int id) {
  return static_cast<HBITMAP>(
      ::LoadImageW(ResourceInstance(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
}

}  // namespace ui
