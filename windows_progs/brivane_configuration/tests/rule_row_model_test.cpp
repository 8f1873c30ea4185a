/*
 * Tests for the rule editor's row conversions. Typed extension and name lists are split into
 * names, and rules go to StoredRule and back with their operators. Sizes are shown and typed in
 * kilobytes, and the join shown on each row becomes a group number. Each round trip must show
 * again the text that was typed.
 */
#include "brivane_configuration/rule_row_model.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarn {
namespace {

using Names = std::vector<std::string>;

TEST(RuleRowModel, TypedExtensionsAreCleanedIntoTheirStoredForm) {
  struct Case {
    const char* typed;
    Names parsed;
  };
  // Semicolons, commas, blanks, tabs and line breaks all separate pieces. A leading "*." or "." is
  // stripped, while an inner dot, as in tar.gz, stays.
  const Case cases[] = {
      {"*.doc; .xls,txt", {"doc", "xls", "txt"}},
      {"  pdf\tjpg\n", {"pdf", "jpg"}},
      {";;,", {}},
      {"*.", {"*."}},     // "*." only goes from a longer piece
      {".x *.y", {"x", "y"}},
      {".", {"."}},       // "." only goes from a piece of two or more
      {"tar.gz", {"tar.gz"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseExtensions(c.typed), c.parsed) << c.typed;
  // Stored joined by single blanks; loaded back the same.
  const StoredRule stored = RuleToStored(Rule::FileType(true, ParseExtensions("*.doc; .xls,txt"), 0));
  EXPECT_EQ(stored.extensions, "doc xls txt");
  EXPECT_EQ(RuleFromStored(stored)->names, (Names{"doc", "xls", "txt"}));
  EXPECT_EQ(NamesText(RULE_FILE_TYPE, {"doc", "xls"}), "doc xls");
}

TEST(RuleRowModel, QuotedNamesStayWholeAndShowAsTheyWereTyped) {
  EXPECT_EQ(ParseNames("report \"my file\""), (Names{"report", "my file"}));
  // An empty pair of quotes yields no name. A closing quote ends a name even with no blank after
  // it, so "b c"d gives two names.
  EXPECT_EQ(ParseNames("  a  \"\" \"b c\"d "), (Names{"a", "b c", "d"}));
  EXPECT_EQ(ParseNames("\"unclosed name"), (Names{"unclosed name"}));
  for (int32_t type : {RULE_FILE_NAME, RULE_FOLDER_NAME}) {
    const Rule rule = Rule::Name(true, type, NameOperatorOf(2, type == RULE_FOLDER_NAME),
                                 ParseNames("report \"my file\""), 0);
    const StoredRule stored = RuleToStored(rule);
    // A name holding a blank goes back into quotes, so the stored text parses to the same names.
    EXPECT_EQ(stored.extensions, "report \"my file\"");
    const std::optional<Rule> back = RuleFromStored(stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->names, rule.names);
    EXPECT_EQ(NamesText(type, back->names), "report \"my file\"");
    EXPECT_EQ(NameOperatorIndex(back->op), 2);
  }
  // A folder rule's operator carries the scope bit as well, and NameOperatorIndex drops it, which
  // the loop below relies on.
  EXPECT_EQ(NameOperatorOf(2, true), OP_STARTS_WITH | RULE_FOLDER_SCOPE_ALL);
}

TEST(RuleRowModel, OperatorChoicesMapBothWays) {
  for (int index = 0; index < static_cast<int>(NameOperatorChoices().size()); ++index) {
    EXPECT_EQ(NameOperatorIndex(NameOperatorOf(index, false)), index);
    EXPECT_EQ(NameOperatorIndex(NameOperatorOf(index, true)), index);
  }
  EXPECT_EQ(NameOperatorOf(0, false), OP_IS);
  EXPECT_EQ(NameOperatorOf(5, false), OP_NOT_ENDS_WITH);
  EXPECT_EQ(NameOperatorIndex(OP_LESS), 0);  // not a name operator: shown as "is"
  for (int index = 0; index < 3; ++index) EXPECT_EQ(DateOperatorIndex(DateOperatorOf(index)), index);
  EXPECT_EQ(DateOperatorOf(2), OP_BETWEEN);
  EXPECT_EQ(DateOperatorIndex(OP_IS), 0);
  EXPECT_EQ(SizeOperatorOf(1), OP_GREATER);
  EXPECT_EQ(SizeOperatorIndex(OP_LESS), 0);
}

TEST(RuleRowModel, SizesShowInKilobytesRoundedUpAndTooLargeOrNegativeOnesAreRefused) {
  struct Shown {
    int64_t bytes;
    const char* text;
  };
  // Bytes show as kilobytes rounded up: 1025 bytes shows as 2.
  for (const Shown& s : {Shown{0, "0"}, Shown{1, "1"}, Shown{1024, "1"}, Shown{1025, "2"},
                         Shown{1536, "2"}, Shown{-5, "0"}})
    EXPECT_EQ(SizeText(s.bytes), s.text) << s.bytes;

  struct Typed {
    const char* text;
    std::optional<int64_t> bytes;
  };
  const int64_t largest_kb = std::numeric_limits<int64_t>::max() / 1024;
  // Leading blanks are skipped and trailing text is ignored. Text with no number gives 0, while a
  // minus sign or an overflowing value gives nullopt.
  const Typed cases[] = {
      {"2", 2048},
      {" 12", 12 * 1024},
      {"12abc", 12 * 1024},
      {"abc", 0},  // not a number
      {"", 0},
      {"-1", std::nullopt},
      {"9007199254740991", largest_kb * 1024},
      {"9007199254740992", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Typed& c : cases) EXPECT_EQ(ParseSizeKilobytes(c.text), c.bytes) << c.text;
  // INT64_MAX / 1024 is the largest count that still fits once multiplied by 1024.
  EXPECT_EQ(largest_kb, 9007199254740991);
  // What a size typed as 2 stores, and shows again.
  const StoredRule stored = RuleToStored(Rule::Size(true, SizeOperatorOf(1), *ParseSizeKilobytes("2"), 0));
  EXPECT_EQ(stored.size, 2048);
  EXPECT_EQ(stored.op, OP_GREATER);
  EXPECT_EQ(SizeText(RuleFromStored(stored)->size), "2");
}

TEST(RuleRowModel, OrRowsStartGroupsThatShowAgainWhenReloaded) {
  // Rows joined (hidden), "And", "Or", "And".
  const std::vector<int32_t> groups = GroupsFromJoins({false, false, true, false});
  // Each true join starts the next group number.
  EXPECT_EQ(groups, (std::vector<int32_t>{0, 0, 1, 1}));
  std::vector<Rule> rules;
  for (int32_t group : groups) {
    StoredRule stored = RuleToStored(Rule::FileType(true, {"doc"}, group));
    rules.push_back(*RuleFromStored(stored));
  }
  EXPECT_EQ(JoinsShowingOr(rules), (std::vector<bool>{false, false, true, false}));
  // Groups another writer numbered from 1, or with gaps, show "Or" wherever the group changes.
  std::vector<Rule> odd;
  for (int32_t group : {1, 1, 4, 7}) odd.push_back(Rule::FileType(true, {"a"}, group));
  // The first row shows Or when its group is not 0; each later row shows Or wherever its group
  // differs from the row above.
  EXPECT_EQ(JoinsShowingOr(odd), (std::vector<bool>{true, false, true, true}));
  // Consecutive Or rows each open a group: 0, 0, 1, 2.
  EXPECT_EQ(GroupsFromJoins({false, false, true, true}), (std::vector<int32_t>{0, 0, 1, 2}));
}

}  // namespace
}  // namespace zarn
