#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include "brivane_configuration/rule_row.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"

namespace zarn::testing {
namespace {

class RuleRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = new wxFrame(nullptr, wxID_ANY, "rules");
    frame_->Show();
  }
  void TearDown() override {
    frame_->Destroy();
    FlushEvents();
  }
  wxFrame* frame_ = nullptr;
};

// Switching a row between "File name" and "Folder name" keeps what was typed and chosen; only
// the folder name's scope comes and goes.
TEST_F(RuleRowTest, SwitchingBetweenFileAndFolderNamesKeepsTheNamesAndTheOperator) {
  auto* row = new RulePanel(frame_, Rule::Name(true, RULE_FILE_NAME, OP_IS, {}, 0), false);
  FlushEvents();
  row->value_text()->SetValue("report \"my file\"");
  Choose(row->value_operator(), 2);  // "starts with"
  EXPECT_FALSE(row->scope());

  Choose(row->field(), RULE_FOLDER_NAME);
  ASSERT_TRUE(row->value_text());
  EXPECT_EQ(Utf8(row->value_text()->GetValue()), "report \"my file\"");
  EXPECT_EQ(row->value_operator()->GetSelection(), 2);
  ASSERT_TRUE(row->scope());
  Choose(row->scope(), 1);  // "Files and folders"
  ASSERT_TRUE(row->Store());
  EXPECT_EQ(row->rule().type, RULE_FOLDER_NAME);
  EXPECT_EQ(row->rule().names, (std::vector<std::string>{"report", "my file"}));
  EXPECT_EQ(row->rule().op, OP_STARTS_WITH | RULE_FOLDER_SCOPE_ALL);

  Choose(row->field(), RULE_FILE_NAME);
  EXPECT_FALSE(row->scope());
  EXPECT_EQ(Utf8(row->value_text()->GetValue()), "report \"my file\"");
  ASSERT_TRUE(row->Store());
  EXPECT_EQ(row->rule().op, OP_STARTS_WITH);
  EXPECT_EQ(row->rule().names, (std::vector<std::string>{"report", "my file"}));
}

// "between" brings the second date picker, another operator takes it away; the first keeps its
// date.
TEST_F(RuleRowTest, TheDateOperatorBringsAndTakesTheSecondPicker) {
  const wxDateTime day(5, wxDateTime::Mar, 2024);
  auto* row = new RulePanel(frame_, Rule::Date(true, RULE_MODIFIED, OP_BEFORE, day.GetValue().GetValue(), 0), false);
  FlushEvents();
  EXPECT_FALSE(row->second_date());
  Choose(row->value_operator(), 2);  // "between"
  ASSERT_TRUE(row->second_date());
  EXPECT_EQ(row->first_date()->GetValue(), day);
  Choose(row->value_operator(), 1);  // "after"
  EXPECT_FALSE(row->second_date());
  ASSERT_TRUE(row->Store());
  EXPECT_EQ(row->rule().op, OP_AFTER);
  EXPECT_EQ(row->rule().start_date, day.GetValue().GetValue());
}

}  // namespace
}  // namespace zarn::testing
