/*
 * Applies a text table to a live dialog. Each entry's control gets the shared title or text font
 * and the host's string for it, with the placeholders filled from the values.
 */
#include "ui/dialogtexts_win.h"

#include "ui/apphost.h"
#include "ui/guires.h"
#include "ui/window.h"

namespace ui {

void ApplyDialogTexts(HWND dialog, const std::vector<DialogText>& texts, IAppHost& host, const DialogValues& values,
                      const GUIRes& resources) {
  const CWindow window(dialog);
  for (const DialogText& text : texts) {
    const CWindow control = window.GetDlgItem(text.controlId);
    control.SetFont(text.font == TextFont::Title ? resources.titleFont() : resources.textFont());
    control.SetWindowText(DialogTextValue(text, host.GetString(text.stringId), values));
  }
}

}  // namespace ui
