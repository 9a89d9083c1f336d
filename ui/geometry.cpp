/*
 * Pure rectangle arithmetic for placing windows. It estimates where the notification area lies,
 * either from the taskbar's edge or from a corner, centres a window in an area while keeping its
 * top left visible, and picks the picture panel's scale from a control's width.
 */
#include "ui/geometry.h"

namespace ui {

Rect TrayAreaFromTaskbar(TaskbarEdge edge, const Rect& bar) {
  if (edge == TaskbarEdge::Left || edge == TaskbarEdge::Right) {
    // A vertical bar gives its full width, spanning from 100 down to 16 pixels above its bottom. A
    // horizontal bar gives its full height, spanning from 100 to 16 pixels left of its right end.
    return {bar.left, bar.bottom - 100, bar.right, bar.bottom - 16};
  }
  return {bar.right - 100, bar.top, bar.right - 16, bar.bottom};
}

Rect TrayAreaInCorner(const Rect& rect) {
  Rect area = rect;
  if (area.width() > 150) area.left = area.right - 150;
  if (area.height() > 30) area.top = area.bottom - 30;
  return area;
}

// The right and bottom clamps run before the left and top ones. A window larger than the area
// therefore ends up at the area's top left corner.
Rect CentreInside(const Rect& window, const Rect& area) {
  const long width = window.width();
  const long height = window.height();
  long left = area.left + (area.width() - width) / 2;
  long top = area.top + (area.height() - height) / 2;
  if (left + width > area.right) left = area.right - width;
  if (top + height > area.bottom) top = area.bottom - height;
  if (left < area.left) left = area.left;
  if (top < area.top) top = area.top;
  return {left, top, left + width, top + height};
}

// 164 × 11 = 1804, so widths up to 225 (225 × 8 = 1800) take 1x and widths from 226 (1808) take
// 2x.
int PanelScaleFor(long controlWidth) { return controlWidth * 8 > kPanelWidth1x * 11 ? 2 : 1; }

}  // namespace ui
