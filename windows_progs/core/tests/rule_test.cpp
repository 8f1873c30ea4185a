/*
 * Tests the file-selection rules: each Rule accepts or rejects a path by extension, size, modified
 * or created date, file name or folder name. EvaluateRules splits a list into groups, runs of
 * equal and_group, and accepts a path when all rules of one group hold; an empty list accepts.
 * Size and date rules read the file status through a RuleStatusReader, which FakeFiles supplies
 * over an in-memory map while counting reads. Further tests cover the name-matching primitive,
 * names stored as one text, date texts, stored rows and equality.
 */
#include "core/rule.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/clock.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

// Rule dates are milliseconds; this parses local-time text such as 2024-01-01 00:00:00.
int64_t Day(const char* text) { return ParseRuleDate(text); }

// Files the evaluation may look at; any other path has no readable status.
class FakeFiles {
 public:
  void Add(const std::string& path, int64_t size, int64_t modified = 0, int64_t created = 0) {
    files_[path] = {size, modified, created};
  }
  // The reader counts every call, failed ones included, and leaves *status untouched for an
  // unknown path; it captures this, so the FakeFiles must outlive it.
  RuleStatusReader Reader() {
    return [this](const std::string& path, RuleFileStatus* status) {
      ++reads_;
      auto it = files_.find(path);
      if (it == files_.end()) return false;
      *status = it->second;
      return true;
    };
  }
  int reads() const { return reads_; }

 private:
  std::map<std::string, RuleFileStatus> files_;
  int reads_ = 0;
};

struct Case {
  const char* path;
  bool accepted;
};

// Each path is evaluated on its own, and a failure message names the case label and the path.
void ExpectCases(const std::vector<Rule>& rules, FakeFiles& files, std::initializer_list<Case> cases,
                 const char* what) {
  for (const Case& c : cases)
    EXPECT_EQ(EvaluateRules(rules, c.path, files.Reader()), c.accepted) << what << ": " << c.path;
}

TEST(RuleTest, FileTypeRules) {
  FakeFiles files;
  ExpectCases({}, files, {{"C:\\anything", true}}, "empty list");
  // Extensions match case-insensitively and only as the whole text after the last dot: b.txt2 and
  // b.tx fail.
  ExpectCases({Rule::FileType(true, {"doc", "txt"}, 0)}, files,
              {{"C:\\a\\b.TXT", true},
               {"C:\\a\\b.doc", true},
               {"C:\\a\\b.txt2", false},
               {"C:\\a\\README", false},
               {"C:\\a\\b.tx", false}},
              "include doc txt");
  // With no names, an include rule accepts exactly the files without an extension.
  ExpectCases({Rule::FileType(true, {}, 0)}, files,
              {{"C:\\a\\README", true},
               {"C:\\a.b\\file", true},    // the dot lies in a folder name
               {"C:\\a\\.profile", true},  // a dot that starts the name
               {"C:\\a\\x.y", false},
               {"x.y", false},
               {".y", true}},
              "include without names");
  // The exclude form turns this around and rejects the files without an extension.
  ExpectCases({Rule::FileType(false, {}, 0)}, files,
              {{"C:\\a\\README", false}, {"C:\\a\\b.txt", true}}, "exclude without names");
  ExpectCases({Rule::FileType(false, {"tmp"}, 0)}, files,
              {{"C:\\a\\b.TMP", false}, {"C:\\a\\b.txt", true}, {"C:\\a\\b", true}},
              "exclude tmp");
}

TEST(RuleTest, SizeRules) {
  FakeFiles files;
  files.Add("C:\\small", 999);
  files.Add("C:\\exact", 1000);
  files.Add("C:\\large", 1001);
  // Comparisons are strict, so a size of exactly 1000 fails both less and greater; excluding
  // inverts each result.
  ExpectCases({Rule::Size(true, OP_LESS, 1000, 0)}, files,
              {{"C:\\small", true}, {"C:\\exact", false}, {"C:\\large", false}}, "include less");
  ExpectCases({Rule::Size(true, OP_GREATER, 1000, 0)}, files,
              {{"C:\\small", false}, {"C:\\exact", false}, {"C:\\large", true}}, "include greater");
  ExpectCases({Rule::Size(false, OP_LESS, 1000, 0)}, files,
              {{"C:\\small", false}, {"C:\\exact", true}, {"C:\\large", true}}, "exclude less");
  ExpectCases({Rule::Size(false, OP_GREATER, 1000, 0)}, files,
              {{"C:\\small", true}, {"C:\\exact", true}, {"C:\\large", false}}, "exclude greater");
  // Operator 7 is neither less nor greater, and the include rule accepts.
  ExpectCases({Rule::Size(true, 7, 1000, 0)}, files, {{"C:\\small", true}}, "unknown operator");
}

TEST(RuleTest, DateRules) {
  FakeFiles files;
  const int64_t jan1 = Day("2024-01-01 00:00:00"), jan31 = Day("2024-01-31 23:59:59");
  files.Add("C:\\jan15", 1, Day("2024-01-15 12:00:00"), Day("2023-06-01 00:00:00"));
  files.Add("C:\\feb15", 1, Day("2024-02-15 12:00:00"), Day("2024-01-10 00:00:00"));
  files.Add("C:\\at-start", 1, jan1, jan1);
  files.Add("C:\\empty", 0, Day("2024-01-15 12:00:00"));
  // The start of the range counts as inside: at-start, modified exactly at jan1, is excluded along
  // with jan15.
  ExpectCases({Rule::DateBetween(false, RULE_MODIFIED, jan1, jan31, 0)}, files,
              {{"C:\\jan15", false}, {"C:\\feb15", true}, {"C:\\at-start", false}},
              "exclude modified between");
  // Rules of group 0 must all hold: jan15 fails the date rule, and empty fails both rules.
  ExpectCases({Rule::Size(true, OP_GREATER, 0, 0),
               Rule::DateBetween(false, RULE_MODIFIED, jan1, jan31, 0)},
              files, {{"C:\\jan15", false}, {"C:\\feb15", true}, {"C:\\empty", false}},
              "non-empty and not modified in January");
  // Created dates are tested here: jan15 was created in 2023 and fails, while feb15 was created on
  // January 10 and passes.
  ExpectCases({Rule::DateBetween(true, RULE_CREATED, jan1, jan31, 0)}, files,
              {{"C:\\jan15", false}, {"C:\\feb15", true}}, "include created between");
  // Before and after are strict: at-start, modified exactly at jan1, fails both as an include and
  // passes both as an exclude.
  ExpectCases({Rule::Date(true, RULE_MODIFIED, OP_BEFORE, jan1, 0)}, files,
              {{"C:\\at-start", false}, {"C:\\jan15", false}}, "include before");
  ExpectCases({Rule::Date(true, RULE_MODIFIED, OP_AFTER, jan1, 0)}, files,
              {{"C:\\at-start", false}, {"C:\\jan15", true}}, "include after");
  ExpectCases({Rule::Date(false, RULE_MODIFIED, OP_BEFORE, jan1, 0)}, files,
              {{"C:\\at-start", true}, {"C:\\jan15", true}}, "exclude before");
  ExpectCases({Rule::Date(false, RULE_MODIFIED, OP_AFTER, jan1, 0)}, files,
              {{"C:\\at-start", true}, {"C:\\jan15", false}}, "exclude after");
  // Operator 0 is neither before nor after, and the include rule accepts.
  ExpectCases({Rule::Date(true, RULE_MODIFIED, 0, jan1, 0)}, files, {{"C:\\jan15", true}},
              "unlisted operator");
}

// A status that can't be read fails size and date rules whether they include or exclude; negation
// doesn't turn the failure into acceptance.
TEST(RuleTest, UnreadableStatusFailsSizeAndDateRulesAlike) {
  FakeFiles files;
  for (bool include : {true, false}) {
    for (const Rule& rule : {Rule::Size(include, OP_LESS, 10, 0),
                             Rule::Size(include, OP_GREATER, 10, 0),
                             Rule::Date(include, RULE_MODIFIED, OP_BEFORE, 0, 0),
                             Rule::DateBetween(include, RULE_CREATED, 0, 1, 0)})
      EXPECT_FALSE(EvaluateRules({rule}, "C:\\gone", files.Reader())) << include;
  }
}

TEST(RuleTest, StatusIsReadOnceButRetriedAfterAFailure) {
  FakeFiles files;
  files.Add("C:\\f", 5, 1000, 1000);
  std::vector<Rule> rules = {Rule::Size(true, OP_GREATER, 1, 0),
                             Rule::Date(true, RULE_MODIFIED, OP_AFTER, 0, 0),
                             Rule::Size(true, OP_LESS, 10, 1)};
  // Two size rules and a date rule share one read of the status.
  EXPECT_TRUE(EvaluateRules(rules, "C:\\f", files.Reader()));
  EXPECT_EQ(files.reads(), 1);
  // Each group fails at its size rule; the next group tries the status again.
  EXPECT_FALSE(EvaluateRules(rules, "C:\\gone", files.Reader()));
  // For the missing path, group 0's read fails and group 1 reads again, so the count goes from 1
  // to 3 reads in all.
  EXPECT_EQ(files.reads(), 3);
}

TEST(RuleTest, StatusComesFromTheFileSystem) {
  testing::TempRoot root;
  testing::WriteFileOrDie(root.Under("big.dat"), std::string(2000, 'x'));
  // With no reader given, EvaluateRules reads the real file; the path is converted to its Windows
  // form first.
  std::string path = *platform::ToWindowsPath(root.Under("big.dat"));
  std::vector<Rule> rules = {Rule::Size(true, OP_GREATER, 1000, 0),
                             Rule::Date(true, RULE_MODIFIED, OP_AFTER, Day("2001-01-01 00:00:00"), 0),
                             Rule::Date(true, RULE_CREATED, OP_AFTER, Day("2001-01-01 00:00:00"), 0)};
  EXPECT_TRUE(EvaluateRules(rules, path));
  EXPECT_FALSE(EvaluateRules(rules, path + ".missing"));
}

TEST(RuleTest, GroupsAreOrOfAnds) {
  FakeFiles files;
  files.Add("C:\\a.txt", 10);
  files.Add("C:\\a.doc", 10);
  files.Add("C:\\big.doc", 2000);
  // Group 0 needs more than 1000 bytes and group 1 a txt extension; a path passes when either
  // group holds.
  std::vector<Rule> rules = {Rule::Size(true, OP_GREATER, 1000, 0), Rule::FileType(true, {"txt"}, 1)};
  ExpectCases(rules, files, {{"C:\\a.txt", true}, {"C:\\a.doc", false}, {"C:\\big.doc", true}},
              "two groups");
  // A failed group skips its remaining rules; a later group with the same number after a
  // different one is a group of its own.
  std::vector<Rule> three = {Rule::FileType(true, {"doc"}, 0), Rule::Size(true, OP_GREATER, 1000, 0),
                             Rule::FileType(true, {"txt"}, 1), Rule::Size(true, OP_LESS, 5, 1),
                             Rule::FileType(true, {"txt"}, 0)};
  // Groups here are runs of equal numbers: doc and over 1000, then txt and under 5, then txt
  // alone. a.txt fails the first two and passes the third; a.doc fails all three.
  ExpectCases(three, files, {{"C:\\big.doc", true}, {"C:\\a.doc", false}, {"C:\\a.txt", true}},
              "three groups");
  // A stored list whose first group is not 0 is still evaluated.
  ExpectCases({Rule::FileType(true, {"txt"}, 3)}, files, {{"C:\\a.doc", false}, {"C:\\a.txt", true}},
              "first group 3");
}

TEST(RuleTest, FileNameRules) {
  FakeFiles files;
  auto name = [](bool include, int32_t op, std::vector<std::string> names) {
    return std::vector<Rule>{Rule::Name(include, RULE_FILE_NAME, op, std::move(names), 0)};
  };
  // OP_IS accepts a beginning of a name, not a longer name.
  ExpectCases(name(true, OP_IS, {"report"}), files,
              {{"C:\\x\\rep", true}, {"C:\\x\\REPORT", true}, {"C:\\x\\reports", false}, {"report", true}},
              "is report");
  // Only the file name is tested, so a folder called tmp doesn't match; case is ignored.
  ExpectCases(name(true, OP_STARTS_WITH, {"tmp"}), files,
              {{"C:\\x\\TMPfile", true}, {"C:\\x\\tm", false}, {"C:\\tmp\\file", false}}, "starts");
  ExpectCases(name(true, OP_ENDS_WITH, {"~"}), files,
              {{"C:\\x\\a.doc~", true}, {"C:\\x~\\a", false}}, "ends");
  // Negated operators with several names hold only when no name matches.
  ExpectCases(name(false, OP_IS_NOT, {"a", "b"}), files,
              {{"C:\\x\\a", true}, {"C:\\x\\b", true}, {"C:\\x\\c", false}}, "exclude is not a; b");
  ExpectCases(name(true, OP_NOT_STARTS_WITH, {"~", "."}), files,
              {{"C:\\x\\~a", false}, {"C:\\x\\.a", false}, {"C:\\x\\a", true}}, "not starts");
  ExpectCases(name(true, OP_NOT_ENDS_WITH, {".bak", ".old"}), files,
              {{"C:\\x\\a.BAK", false}, {"C:\\x\\a.old", false}, {"C:\\x\\a.doc", true}},
              "not ends");
  // An empty name list matches nothing: the include rule rejects and the exclude rule accepts.
  ExpectCases(name(true, OP_IS, {}), files, {{"C:\\x\\a", false}}, "no names, include");
  ExpectCases(name(false, OP_IS_NOT, {}), files, {{"C:\\x\\a", true}}, "no names, exclude");
  // Operator 3 likewise matches nothing, and excluding inverts that to acceptance.
  ExpectCases(name(true, 3, {"a"}), files, {{"C:\\x\\a", false}}, "unknown operator, include");
  ExpectCases(name(false, 3, {"a"}), files, {{"C:\\x\\a", true}}, "unknown operator, exclude");
}

TEST(RuleTest, FolderNameRules) {
  FakeFiles files;
  auto folder = [](bool include, int32_t op, std::vector<std::string> names) {
    return std::vector<Rule>{Rule::Name(include, RULE_FOLDER_NAME, op, std::move(names), 0)};
  };
  // Without the scope flag, only the holding folder is tested; a path with no folder passes an
  // include rule.
  ExpectCases(folder(true, OP_IS, {"temp"}), files,
              {{"C:\\x\\temp\\f.txt", true}, {"C:\\temp\\x\\f.txt", false}, {"f.txt", true}},
              "holding folder only");
  // RULE_FOLDER_SCOPE_ALL, ORed into the operator, tests every folder of the path, ignoring case.
  ExpectCases(folder(true, OP_IS | RULE_FOLDER_SCOPE_ALL, {"temp"}), files,
              {{"C:\\x\\temp\\f.txt", true}, {"C:\\TEMP\\x\\f.txt", true}, {"C:\\x\\y\\f", false}},
              "every folder");
  // The drive component is skipped, so C: matches no folder.
  ExpectCases(folder(true, OP_IS | RULE_FOLDER_SCOPE_ALL, {"C:"}), files,
              {{"C:\\x\\f.txt", false}, {"C:\\f.txt", false}}, "drive never tested");
  ExpectCases(folder(false, OP_IS | RULE_FOLDER_SCOPE_ALL, {"cache"}), files,
              {{"C:\\u\\cache\\x\\f", false}, {"C:\\u\\data\\f", true}, {"nofolder", true}},
              "exclude anywhere");
  // A path with no folder passes an exclude rule as well.
  ExpectCases(folder(false, OP_IS, {"x"}), files, {{"f.txt", true}}, "exclude without folder");
  // A starts-with name may run on past the component; an ends-with name reaches back into it.
  ExpectCases(folder(true, OP_STARTS_WITH, {"data\\f"}), files, {{"C:\\data\\f.txt", true}},
              "starts past component");
  // u\data ends at the data component only when the folder before it is u.
  ExpectCases(folder(true, OP_ENDS_WITH, {"u\\data"}), files,
              {{"C:\\u\\data\\f", true}, {"C:\\v\\data\\f", false}}, "ends before component");
}

TEST(RuleTest, MatchRuleNamesTable) {
  // Each case tests names against the slice of text that starts at offset and runs for length
  // characters; ends-with compares with all text up to the slice end.
  struct M {
    int32_t op;
    std::vector<std::string> names;
    const char* text;
    size_t offset, length;
    bool expected;
  };
  const M cases[] = {
      {OP_IS, {"ÉTÉ"}, "C:\\été", 3, 3, true},  // case folding beyond ASCII, counted in characters
      {OP_IS, {"Жара"}, "жар", 0, 3, true},
      {OP_IS, {"abc"}, "abcd", 0, 4, false},
      {OP_IS, {"abc"}, "x\\", 2, 0, true},  // an empty slice begins every name
      {OP_STARTS_WITH, {"abcdef"}, "abc", 0, 3, false},
      {OP_ENDS_WITH, {"xabc"}, "abc", 0, 3, false},  // longer than everything up to the slice end
      {OP_NOT_ENDS_WITH, {"xabc"}, "abc", 0, 3, true},
      {OP_ENDS_WITH, {"c"}, "abc\\d", 0, 3, true},
      {OP_IS_NOT, {"abc"}, "abc", 0, 3, false},
      {OP_IS_NOT, {"abc", "abd"}, "abc", 0, 3, false},
      {OP_IS_NOT, {"abd", "abe"}, "abc", 0, 3, true},
      {9, {"abc"}, "abc", 0, 3, false},
      {OP_IS_NOT, {}, "abc", 0, 3, false},
      {OP_ENDS_WITH, {"c"}, "abc", 7, 3, false},  // a slice beyond the text matches nothing
      {OP_IS, {"c"}, "abc", 2, 9, true},          // a slice is cut at the end of the text
  };
  for (const M& m : cases)
    EXPECT_EQ(MatchRuleNames(m.op, m.names, m.text, m.offset, m.length), m.expected)
        << m.op << " " << m.text;
}

TEST(RuleTest, NamesAreStoredAsOneText) {
  // File type names are joined with spaces, a name holding a space is quoted, and rule types
  // without names give empty text.
  EXPECT_EQ(JoinRuleNames(RULE_FILE_TYPE, {"doc", "txt"}), "doc txt");
  EXPECT_EQ(JoinRuleNames(RULE_FILE_NAME, {"a", "my file", "b"}), "a \"my file\" b");
  EXPECT_EQ(JoinRuleNames(RULE_SIZE, {"a"}), "");
  // Any whitespace separates names, and runs of it give no empty names.
  EXPECT_EQ(SplitRuleNames(RULE_FILE_TYPE, " doc\ttxt\r\n\nxls "),
            (std::vector<std::string>{"doc", "txt", "xls"}));
  // A quote starts a new name even in mid-word: b"c d" splits into b and c d.
  EXPECT_EQ(SplitRuleNames(RULE_FOLDER_NAME, "a \"my file\" b\"c d\"  e"),
            (std::vector<std::string>{"a", "my file", "b", "c d", "e"}));
  // An empty quoted name is dropped.
  EXPECT_EQ(SplitRuleNames(RULE_FILE_NAME, "\"\" x"), std::vector<std::string>{"x"});
  EXPECT_EQ(SplitRuleNames(RULE_SIZE, "a b"), std::vector<std::string>{});
  std::vector<std::string> names = {"plain", "with space", "x"};
  EXPECT_EQ(SplitRuleNames(RULE_FILE_NAME, JoinRuleNames(RULE_FILE_NAME, names)), names);
}

TEST(RuleTest, DatesAreLocalTimeTexts) {
  int64_t ms = ParseRuleDate("2024-03-05 07:08:09");
  ASSERT_NE(ms, kInvalidRuleDate);
  // Parsed dates fall on whole seconds, and formatting drops the milliseconds.
  EXPECT_EQ(ms % 1000, 0);
  EXPECT_EQ(FormatRuleDate(ms), "2024-03-05 07:08:09");
  EXPECT_EQ(FormatRuleDate(ms + 999), "2024-03-05 07:08:09");
  // A date without a time, a month out of range and slashes in place of dashes are all rejected.
  for (const char* bad : {"", "2024-03-05", "2024-13-01 00:00:00", "yesterday", "2024/03/05 07:08:09"})
    EXPECT_EQ(ParseRuleDate(bad), kInvalidRuleDate) << bad;
}

TEST(RuleTest, StoredRowsLoadPerType) {
  // The clock reads 500 ms past a whole second; dates the loader fills in are that time cut to the
  // second, now below.
  platform::FakeClock clock(1'700'000'000'500);
  platform::ScopedClockOverride use(clock);
  const int64_t now = 1'700'000'000'000;

  StoredRule row;
  row.include = 5;
  row.type = RULE_FILE_TYPE;
  row.op = 3;
  row.extensions = "doc txt";
  row.size = 77;
  row.and_group = 2;
  // A file type row reads include 5 as true, clears op and size, which the type doesn't use, takes
  // its names from extensions and sets start_date to now.
  std::optional<Rule> type = RuleFromStored(row);
  ASSERT_TRUE(type);
  EXPECT_TRUE(type->include);
  EXPECT_EQ(type->op, 0);
  EXPECT_EQ(type->size, 0);
  EXPECT_EQ(type->names, (std::vector<std::string>{"doc", "txt"}));
  EXPECT_EQ(type->start_date, now);
  EXPECT_EQ(type->and_group, 2);

  row.type = RULE_MODIFIED;
  row.start_date = "2024-01-01 00:00:00";
  row.end_date = "2024-01-31 00:00:00";
  row.op = OP_AFTER;
  // An after rule keeps its start date; its unused end date is set to now.
  std::optional<Rule> after = RuleFromStored(row);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->start_date, Day("2024-01-01 00:00:00"));
  EXPECT_EQ(after->end_date, now);
  EXPECT_TRUE(after->names.empty());
  row.op = OP_BETWEEN;
  row.end_date = std::nullopt;
  std::optional<Rule> between = RuleFromStored(row);
  ASSERT_TRUE(between);
  // A between row with no end date still loads, with kInvalidRuleDate as the end.
  EXPECT_EQ(between->end_date, kInvalidRuleDate);

  // Operators -1 and 4 make a date row fail to load.
  for (int64_t op : {-1, 4}) {
    row.op = op;
    EXPECT_FALSE(RuleFromStored(row)) << op;
  }
  row.type = RULE_FOLDER_NAME;
  row.op = OP_IS | RULE_FOLDER_SCOPE_ALL;
  row.extensions = "\"a b\" c";
  // The folder scope flag survives loading, and a quoted name keeps its space.
  std::optional<Rule> folder = RuleFromStored(row);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->op, OP_IS | RULE_FOLDER_SCOPE_ALL);
  EXPECT_EQ(folder->names, (std::vector<std::string>{"a b", "c"}));
  // Types -1 and 6 are rejected.
  for (int64_t t : {-1, 6}) {
    row.type = t;
    EXPECT_FALSE(RuleFromStored(row)) << t;
  }

  Rule size = Rule::Size(false, OP_GREATER, 1 << 20, 4);
  // A size rule survives a trip through the stored form unchanged.
  std::optional<Rule> back = RuleFromStored(RuleToStored(size));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, size);
}

TEST(RuleTest, EqualityComparesWhatEachTypeUses) {
  Rule a = Rule::FileType(true, {"doc"}, 0);
  EXPECT_EQ(a, Rule::FileType(true, {"doc"}, 0));
  // Names compare case-sensitively, and group and include both count.
  EXPECT_FALSE(a == Rule::FileType(true, {"DOC"}, 0));
  EXPECT_FALSE(a == Rule::FileType(true, {"doc"}, 1));
  EXPECT_FALSE(a == Rule::FileType(false, {"doc"}, 0));
  const int64_t morning = Day("2024-01-01 08:00:00"), evening = Day("2024-01-01 20:00:00");
  const int64_t next = Day("2024-01-02 08:00:00");
  // Dates compare by day: morning and evening of the same day are equal, but the next morning is
  // not.
  EXPECT_EQ(Rule::Date(true, RULE_CREATED, OP_BEFORE, morning, 0),
            Rule::Date(true, RULE_CREATED, OP_BEFORE, evening, 0));
  EXPECT_FALSE(Rule::Date(true, RULE_CREATED, OP_BEFORE, morning, 0) ==
               Rule::Date(true, RULE_CREATED, OP_BEFORE, next, 0));
  // The same holds for both ends of a between rule.
  EXPECT_EQ(Rule::DateBetween(true, RULE_MODIFIED, morning, morning, 0),
            Rule::DateBetween(true, RULE_MODIFIED, evening, evening, 0));
  EXPECT_FALSE(Rule::DateBetween(true, RULE_MODIFIED, morning, morning, 0) ==
               Rule::DateBetween(true, RULE_MODIFIED, morning, next, 0));
  Rule unknown;
  unknown.type = 6;
  // A rule of unknown type equals nothing, not even itself.
  EXPECT_FALSE(unknown == unknown);
}

}  // namespace
}  // namespace zarn
