#include "gui/row_tip.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(RowTipTest, TheNoteGoesBesideTheControlNeverOverIt) {
  const wxRect display(0, 0, 1280, 1024);
  const wxSize tip(200, 60);
  const struct {
    wxRect control, row;
    wxPoint place;
  } cases[] = {
      {{100, 100, 300, 400}, {100, 150, 300, 20}, {404, 150}},   // right of it, at the row
      {{1000, 100, 280, 400}, {1000, 150, 280, 20}, {796, 150}},  // no room right: left of it
      {{0, 100, 1280, 400}, {0, 150, 1280, 20}, {0, 504}},        // none beside: below it
      {{100, 600, 300, 424}, {100, 1000, 300, 20}, {404, 964}},   // a low row: inside the display
      {{100, 100, 300, 400}, {100, 80, 300, 20}, {404, 80}},      // a row half scrolled out
  };
  for (const auto& c : cases) {
    const wxPoint at = RowTipPlace(c.control, c.row, tip, display);
    EXPECT_EQ(at, c.place) << c.control.x << "," << c.row.y;
    EXPECT_FALSE(wxRect(at, tip).Intersects(c.control)) << c.control.x << "," << c.row.y;
    EXPECT_TRUE(display.Contains(wxRect(at, tip))) << c.control.x << "," << c.row.y;
  }
}

}  // namespace
}  // namespace zarn
