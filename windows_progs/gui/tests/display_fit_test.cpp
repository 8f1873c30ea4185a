#include "gui/display_fit.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(DisplayFitTest, AWindowIsShrunkToTheAreaAndMovedInAsLittleAsItTakes) {
  const wxRect area(0, 0, 1024, 768);
  const struct {
    const char* label;
    wxRect window, fitted;
  } cases[] = {
      {"inside stays", {100, 50, 600, 400}, {100, 50, 600, 400}},
      {"the file chooser on a small screen", {-36, -27, 1096, 822}, {0, 0, 1024, 768}},
      {"past the right and bottom edges", {700, 500, 600, 400}, {424, 368, 600, 400}},
      {"above and left of the area", {-50, -20, 300, 200}, {0, 0, 300, 200}},
      {"wider only", {10, 10, 2000, 100}, {0, 10, 1024, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(FitRectInArea(c.window, area), c.fitted) << c.label;
  // A work area that does not start at the origin (a panel on the left).
  EXPECT_EQ(FitRectInArea(wxRect(0, 0, 500, 300), wxRect(48, 0, 976, 768)), wxRect(48, 0, 500, 300));
}

}  // namespace
}  // namespace zarn
