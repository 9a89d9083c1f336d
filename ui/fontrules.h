// The sizes and character sets of the dialogs' fonts. Pure.
#pragma once
#include <string>

namespace ui {

// Cell height of the heading font in pixels: 24 at 96 DPI, growing with the
// screen's resolution as the dialogs and the text font do (30 at 120, 36 at
// 144, 48 at 192), so the heading stays a heading on any screen.
int TitleFontCellHeight(int verticalDpi);

// The text font is 8 points on screens of at most 96 DPI and 7 above: on a
// 120-DPI screen the dialogs grow with the system, so 7 points keep the
// texts in the proportions they have at 96 DPI.
int TextFontPoints(int horizontalDpi);

// The font height (negative: character height) for `points` at `verticalDpi`,
// rounded to the nearest pixel.
int FontHeightForPoints(int points, int verticalDpi);

// The Windows character set of a language's script (by the manifest's
// language id, "0411"): the font mapper then picks a face that has the
// script. Unknown ids get the default character set (1).
int CharsetForLanguage(const std::wstring& languageId);

}  // namespace ui
