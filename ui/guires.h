// The drawing resources the dialogs share: a heading font, a text font and a
// white brush, created once at start-up and deleted at shutdown.
#pragma once
#include <string>

#include "foundation/handle.h"

namespace ui {

class GUIRes {
 public:
  GUIRes() = default;
  virtual ~GUIRes();
  GUIRes(const GUIRes&) = delete;
  GUIRes& operator=(const GUIRes&) = delete;

  // Creates the fonts for the screen's resolution and the brush. The fonts
  // carry the character set of `languageId` (the language whose strings are
  // shown); when the dialog face has no glyphs for `sample` (the texts they
  // will show), a face of that character set that has them is taken instead.
  // Returns false when a resource could not be created (the others stay).
  bool Create(const std::wstring& languageId = std::wstring(), const std::wstring& sample = std::wstring());
  // The same for a screen of the given resolution (tests of other screens).
  bool CreateForScreen(int dpiX, int dpiY, const std::wstring& languageId = std::wstring(),
                       const std::wstring& sample = std::wstring());
  // Deletes what Create made, each once; safe to call again.
  void Release();

  HFONT titleFont() const { return titleFont_.get(); }
  HFONT textFont() const { return textFont_.get(); }
  HBRUSH whiteBrush() const { return whiteBrush_.get(); }
  // The face the fonts use ("MS Shell Dlg" unless the script needed another).
  const std::wstring& faceName() const { return faceName_; }

 private:
  Basalt::ScopedFont titleFont_;
  Basalt::ScopedFont textFont_;
  Basalt::ScopedBrush whiteBrush_;
  std::wstring faceName_;
};

// The process-wide instance.
GUIRes& GetGUIRes();

// The screen's resolution (the device capabilities of the screen).
int ScreenDpiX();
int ScreenDpiY();

// True when the face selected into `dc` draws every character of `text`
// (control characters and spaces aside) with a glyph of its own.
bool FontHasGlyphs(HDC dc, const std::wstring& text);

}  // namespace ui
