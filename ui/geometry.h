// Rectangle arithmetic of the windows: where the notification area is when
// the shell does not say, and where a dialog is centred. Pure.
#pragma once

namespace ui {

// Same layout as the system's RECT, without its header.
struct Rect {
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;
  long width() const { return right - left; }
  long height() const { return bottom - top; }
  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

// The taskbar's edge, as the shell's application-bar message reports it.
enum class TaskbarEdge { Left = 0, Top = 1, Right = 2, Bottom = 3 };

// The notification area assumed from the taskbar's position: the bottom end
// of a vertical bar, the right end of a horizontal one.
Rect TrayAreaFromTaskbar(TaskbarEdge edge, const Rect& bar);

// The last resort: the bottom right corner of `rect` (the taskbar window, or
// the desktop work area without one), at most 150 wide and 30 high.
Rect TrayAreaInCorner(const Rect& rect);

// `window` moved to the centre of `area` and then, where it is larger, to
// the area's top left corner, so its caption stays reachable.
Rect CentreInside(const Rect& window, const Rect& area);

// The picture panel comes at 1x (164 pixels wide) and 2x. A control up to
// about 1.4 times as wide (120 DPI) takes the 1x picture, a wider one (144
// DPI and more) the 2x one, which it shrinks rather than stretches.
constexpr long kPanelWidth1x = 164;
int PanelScaleFor(long controlWidth);

}  // namespace ui
