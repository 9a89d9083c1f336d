// A static control of a dialog that draws a bitmap stretched over its whole
// client area (the picture panel of the main and update dialogs).
#pragma once
#include "foundation/handle.h"
#include "ui/window.h"

namespace ui {

class CBmpStaticCtrl : public CSubclassedWindow {
 public:
  CBmpStaticCtrl() = default;
  ~CBmpStaticCtrl() override;

  // Takes over the dialog's static control: owner-drawn, notify, clipping
  // children and siblings, no static edge.
  bool Attach(HWND control);
  // Takes ownership of `bitmap`; the one drawn before is deleted.
  void SetBitmap(HBITMAP bitmap);
  HBITMAP bitmap() const { return bitmap_.get(); }

 protected:
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  void Draw(HDC dc) const;
  Basalt::ScopedBitmap bitmap_;
};

// Loads a bitmap resource of this program (owned by the caller).
HBITMAP LoadBitmapResource(int id);

}  // namespace ui
