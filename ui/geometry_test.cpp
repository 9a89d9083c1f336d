/*
 * Table-driven tests of the geometry functions. Each case is named and gives the rectangle
 * expected from the fixed offsets in geometry.cpp.
 */
#include "ui/geometry.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

struct TaskbarCase {
  const char* name;
  TaskbarEdge edge;
  Rect bar;
  Rect area;
};

// For a bottom bar ending at x 1280, the area spans x 1180 to 1264 (100 and 16 pixels from the
// right end) over the bar's full height.
TEST(TrayAreaFromTaskbar, Edges) {
  const TaskbarCase cases[] = {
      {"bottom", TaskbarEdge::Bottom, {0, 994, 1280, 1024}, {1180, 994, 1264, 1024}},
      {"top", TaskbarEdge::Top, {0, 0, 1280, 30}, {1180, 0, 1264, 30}},
      {"right", TaskbarEdge::Right, {1220, 0, 1280, 1024}, {1220, 924, 1280, 1008}},
      {"left", TaskbarEdge::Left, {0, 0, 60, 1024}, {0, 924, 60, 1008}},
  };
  for (const TaskbarCase& c : cases) {
    EXPECT_EQ(TrayAreaFromTaskbar(c.edge, c.bar), c.area) << c.name;
  }
  // A bar on the right edge: 84 pixels high, ending 16 above the bar's bottom.
  const Rect right = TrayAreaFromTaskbar(TaskbarEdge::Right, {1220, 0, 1280, 1024});
  EXPECT_EQ(right.height(), 84);
  EXPECT_EQ(right.bottom, 1024 - 16);
}

struct CornerCase {
  const char* name;
  Rect rect;
  Rect area;
};

// Rectangles no larger than 150 by 30 come back unchanged. A 1280 by 1024 desktop yields the
// corner spanning 1130 to 1280 across and 994 to 1024 down.
TEST(TrayAreaInCorner, Cases) {
  const CornerCase cases[] = {
      {"wide and tall", {0, 0, 1280, 1024}, {1130, 994, 1280, 1024}},
      {"narrow and low", {10, 10, 110, 30}, {10, 10, 110, 30}},
      {"exactly 150 by 30", {0, 0, 150, 30}, {0, 0, 150, 30}},
      {"taskbar at the bottom", {0, 994, 1280, 1024}, {1130, 994, 1280, 1024}},
  };
  for (const CornerCase& c : cases) {
    EXPECT_EQ(TrayAreaInCorner(c.rect), c.area) << c.name;
  }
}

struct CentreCase {
  const char* name;
  Rect window;
  Rect area;
  Rect placed;
};

// In the "centred" row, (1280 − 400) / 2 = 440 and (994 − 300) / 2 = 347. In the oversized row,
// centring gives left -50, the right clamp moves it to -100, and the left clamp then sets it to 0.
TEST(CentreInside, Cases) {
  const CentreCase cases[] = {
      {"centred", {0, 0, 400, 300}, {0, 0, 1280, 994}, {440, 347, 840, 647}},
      {"on a second monitor", {0, 0, 400, 300}, {1280, 0, 2560, 1024}, {1720, 362, 2120, 662}},
      {"larger than the area keeps the caption visible", {0, 0, 900, 700}, {0, 0, 800, 600}, {0, 0, 900, 700}},
      {"area with an offset", {50, 50, 150, 150}, {100, 200, 300, 400}, {150, 250, 250, 350}},
  };
  for (const CentreCase& c : cases) {
    EXPECT_EQ(CentreInside(c.window, c.area), c.placed) << c.name;
  }
}

// 164, 205, 246 and 328 are the panel's width at 96, 120, 144 and 192 DPI. 225 and 226 sit on
// either side of the threshold, and width 0 takes 1x.
TEST(PanelScale, TheSharperPictureFromAbout1Point4Times) {
  // The control's width at 96, 120, 144 and 192 DPI, and the edges.
  const struct {
    long width;
    int scale;
  } cases[] = {{164, 1}, {205, 1}, {225, 1}, {226, 2}, {246, 2}, {328, 2}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(PanelScaleFor(c.width), c.scale) << c.width;
}

}  // namespace
}  // namespace ui
