#include "core/filter_log_parser.h"

#include <gtest/gtest.h>

#include <set>

#include "core/change_database.h"
#include "core/file_id_cache.h"
#include "core/filter_log_line.h"
#include "core/install_paths.h"
#include "core/result_codes.h"
#include "fake_filter_log_environment.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

using testing::kVolume;
using testing::RawLog;

TEST(FilterLogLineTest, Parameters) {
  auto write = ParseFilterLogWriteParam("00000000-00001000/00000200");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->first, 4096);
  EXPECT_EQ(write->second, 512);
  write = ParseFilterLogWriteParam("00000001-00000000/00000010/anything");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->first, int64_t{1} << 32);
  EXPECT_EQ(write->second, 16);
  EXPECT_TRUE(ParseFilterLogWriteParam("0000000A-0000000b/0000000C"));
  for (const char* bad : {"00000000-00001000/0000020", "00000000-00001000/000002000",
                          "00000000-00001000-00000200", "0000000g-00001000/00000200",
                          "+0000000-00001000/00000200", ""})
    EXPECT_FALSE(ParseFilterLogWriteParam(bad)) << bad;

  auto truncate = ParseFilterLogTruncateParam("00000000-00004E20/00000000-00001388");
  ASSERT_TRUE(truncate);
  EXPECT_EQ(truncate->first, 20000);
  EXPECT_EQ(truncate->second, 5000);
  for (const char* bad : {"00000000-00004E20/00000000-0000138", "00000000-00004E20/00000000-000013880",
                          "00000000-00004E20:00000000-00001388"})
    EXPECT_FALSE(ParseFilterLogTruncateParam(bad)) << bad;

  auto fields = SplitFilterLogLine("1:\\Device\\V:\\a:CREATE");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->path, "\\a");
  EXPECT_FALSE(fields->parameter);
  fields = SplitFilterLogLine("1|D|\\a:b|WRITE||extra");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->path, "\\a:b");
  EXPECT_EQ(fields->parameter, "");
  EXPECT_FALSE(SplitFilterLogLine("1|D|\\a"));
  EXPECT_FALSE(SplitFilterLogLine("1|D|[x]|CREATE"));
}

class FilterLogParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessFileIdCache().Clear(); }

  int32_t Parse(const std::string& raw) {
    testing::WriteFileOrDie(data_.File("filter_raw.log"), raw);
    blind_time_ = -1;
    return ParseFilterLog(GetDataFilePath(4), env_, blind_time_);
  }
  static std::string Line(int64_t time, const std::string& path, const std::string& op,
                          const std::string& param = "") {
    std::string line = std::to_string(time) + "|" + kVolume + "|" + path + "|" + op;
    if (!param.empty()) line += "|" + param;
    return line;
  }
  static VolumeFile V(const std::string& path) { return {kVolume, path}; }
  static std::set<int64_t> Blocks(const ChangeRanges& r) {
    return {r.blocks.begin(), r.blocks.end()};
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
  testing::FakeFilterLogEnvironment env_;
  int64_t blind_time_ = -1;
};

TEST_F(FilterLogParserTest, FoldsOperationsAcrossChunksIntoRanges) {
  std::vector<std::string> lines;
  // Enough lines that several cross the 4096-character chunk boundaries.
  for (int i = 0; i < 300; ++i)
    lines.push_back(Line(1000 + i, "\\docs\\a.txt", "WRITE", "00000000-00002000/0000000A"));
  std::string long_name = "\\" + std::string(5000, 'n');  // longer than one chunk
  lines.push_back(Line(2000, long_name, "CREATE"));
  lines.push_back(Line(2001, "\\docs\\b.txt", "WRITE", "00000000-00000000/0000000a"));
  lines.push_back(Line(2002, "\\docs\\b.txt", "WRITE", "00000000-00004000/0000000a"));
  lines.push_back(Line(2003, "\\docs\\b.txt", "TRUNCATE", "00000000-00004E20/00000000-00001388"));
  // The last line has no line end.
  lines.push_back("2004:" + std::string(kVolume) + ":\\docs\\c.txt:DELETE");
  EXPECT_EQ(Parse(RawLog(lines, false)), RESULT_OK);
  EXPECT_TRUE(log_.Lines().empty());

  EXPECT_EQ(GetChangedFiles(1000000).size(), 4u);
  EXPECT_EQ(Blocks(GetChangedRanges(V("\\docs\\a.txt"), 1000000)), std::set<int64_t>{2});
  ChangeRanges b = GetChangedRanges(V("\\docs\\b.txt"), 1000000);
  EXPECT_EQ(Blocks(b), (std::set<int64_t>{0, 1}));
  EXPECT_EQ(b.size, 5000);
  EXPECT_EQ(GetChangedRanges(V(long_name), 1000000).kind, CHANGE_WHOLE);
  EXPECT_EQ(GetChangedRanges(V("\\docs\\c.txt"), 1000000).kind, CHANGE_REMOVED);
  EXPECT_EQ(GetLastChangeTime(V("\\docs\\a.txt")), 1299);
  EXPECT_EQ(env_.added_to_scan_cache, std::set<std::string>{"C:" + long_name});
  EXPECT_EQ(env_.removed_from_scan_cache, std::set<std::string>{"C:\\docs\\c.txt"});
}

TEST_F(FilterLogParserTest, BadLinesAreSkippedWithAWarningAndTheRestIsParsed) {
  struct Case {
    std::string line;
    std::string warning;
  };
  const std::string write = Line(5, "\\w", "WRITE", "00000000-00001000/0000020");
  const std::string bare_write = Line(5, "\\w", "WRITE");
  const std::string bare_truncate = Line(5, "\\w", "TRUNCATE");
  const std::string bad_time = "12x|" + std::string(kVolume) + "|\\w|CREATE";
  const std::string bracket = Line(5, "[x]", "CREATE");
  const Case cases[] = {
      {write, "Warning: Invalid filter log write param: 00000000-00001000/0000020"},
      {bare_write, "Warning: Invalid filter log write entry: " + bare_write},
      {Line(5, "\\w", "TRUNCATE", "00000000-00004E20/00000000-0000138"),
       "Warning: Invalid filter log truncate param: 00000000-00004E20/00000000-0000138"},
      {bare_truncate, "Warning: Invalid filter log truncate entry: " + bare_truncate},
      {Line(5, "\\w", "CHMOD"), "Warning: Unknown filter log operation: CHMOD"},
      {"5|only|three", "Warning: Invalid filter log line: 5|only|three"},
      {bracket, "Warning: Invalid filter log line: " + bracket},
      {bad_time, "Warning: Invalid filter log line: " + bad_time},
      {"", "Warning: Invalid filter log line: "},
  };
  for (const Case& c : cases) {
    ClearChangeDatabase();
    log_.Clear();
    EXPECT_EQ(Parse(RawLog({c.line, Line(6, "\\ok", "CREATE")})), RESULT_OK) << c.line;
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.warning}) << c.line;
    EXPECT_EQ(GetChangedFiles(100), VolumeFileArray{V("\\ok")}) << c.line;
  }
}

TEST_F(FilterLogParserTest, IgnoresItsOwnFilesAndBlackListedOnes) {
  env_.black_listed.insert("C:\\secret");
  VolumeFile log_file = env_.SplitVolumePath(GetDataFilePath(4));
  VolumeFile db_file = env_.SplitVolumePath(GetDataFilePath(3));
  EXPECT_EQ(Parse(RawLog({Line(1, log_file.path, "WRITE", "00000000-00000000/00000002"),
                          Line(2, db_file.path, "WRITE", "00000000-00000000/00000002"),
                          Line(3, "\\secret", "CREATE"), Line(4, "\\kept", "CREATE")})),
            RESULT_OK);
  EXPECT_EQ(GetChangedFiles(100), VolumeFileArray{V("\\kept")});
}

TEST_F(FilterLogParserTest, CreatedThenDeletedEndsRemovedFromTheScanCache) {
  env_.scan_cache = {"C:\\tmp.txt"};
  EXPECT_EQ(Parse(RawLog({Line(1, "\\tmp.txt", "CREATE"), Line(2, "\\tmp.txt", "DELETE"),
                          Line(3, "\\new.txt", "DELETE"), Line(4, "\\new.txt", "CREATE")})),
            RESULT_OK);
  EXPECT_EQ(env_.scan_cache, std::set<std::string>{"C:\\new.txt"});
  EXPECT_EQ(env_.removed_from_scan_cache, std::set<std::string>{"C:\\tmp.txt"});
}

TEST_F(FilterLogParserTest, StartupWithoutShutdownMeansBlind) {
  auto control = [](int64_t time, const char* word) {
    return std::to_string(time) + "|" + word + "|VKT|";
  };
  EXPECT_EQ(Parse(RawLog({control(10, "SHUTDOWN"), control(20, "STARTUP"),
                          Line(30, "\\a", "CREATE")})),
            RESULT_OK);
  EXPECT_EQ(blind_time_, -1);
  EXPECT_TRUE(log_.Lines().empty());

  env_.tracked = {"C:\\backed-up.txt"};  // changes may have been missed
  EXPECT_EQ(Parse(RawLog({control(40, "STARTUP"), Line(50, "\\b", "CREATE"),
                          control(60, "RESTART")})),
            FILTER_BLIND);
  EXPECT_EQ(blind_time_, 40);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Error: Filter blind from fresh install or improper shutdown"});
  EXPECT_EQ(GetChangedFiles(100).size(), 2u);  // the rest of the log still counts

  // Nothing backed up yet (a new installation): nothing can have been missed.
  env_.tracked.clear();
  log_.Clear();
  EXPECT_EQ(Parse(RawLog({control(70, "STARTUP")})), FILTER_BLIND);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Filter blind from fresh install or improper shutdown"});
}

TEST_F(FilterLogParserTest, FileIdsAreCachedAcrossLogsAndForgottenWhenRowsGo) {
  EXPECT_EQ(Parse(RawLog({Line(1, "\\a", "WRITE", "00000000-00000000/00000001")})), RESULT_OK);
  EXPECT_EQ(ProcessFileIdCache().Size(), 1u);
  EXPECT_EQ(Parse(RawLog({Line(2, "\\a", "WRITE", "00000000-00002000/00000001")})), RESULT_OK);
  EXPECT_EQ(Blocks(GetChangedRanges(V("\\a"), 100)), (std::set<int64_t>{0, 2}));

  ClearFileChangesUpTo({V("\\a")}, 100);  // the row goes, and with it the cached id
  EXPECT_EQ(Parse(RawLog({Line(3, "\\a", "WRITE", "00000000-00001000/00000001")})), RESULT_OK);
  EXPECT_EQ(Blocks(GetChangedRanges(V("\\a"), 100)), std::set<int64_t>{1});

  EXPECT_EQ(Parse(RawLog({Line(4, "\\a", "DELETE")})), RESULT_OK);
  EXPECT_EQ(ProcessFileIdCache().Size(), 0u);
}

TEST_F(FilterLogParserTest, NewAndWrittenFilesAreRecordedUnderTheirLongNames) {
  env_.long_names["\\PROGRA~1\\a"] = "\\Program Files\\a";
  EXPECT_EQ(Parse(RawLog({Line(1, "\\PROGRA~1\\a", "CREATE"),
                          Line(2, "\\PROGRA~1\\a", "WRITE", "00000000-00000000/00000001"),
                          Line(3, "\\PROGRA~1\\a", "DELETE")})),
            RESULT_OK);
  EXPECT_EQ(GetLastChangeTime(V("\\Program Files\\a")), 2);
  EXPECT_EQ(GetLastChangeTime(V("\\PROGRA~1\\a")), 3);  // removals name the path as logged
  EXPECT_EQ(env_.removed_from_scan_cache, std::set<std::string>{"C:\\PROGRA~1\\a"});
  EXPECT_EQ(env_.scan_cache, std::set<std::string>{"C:\\Program Files\\a"});
}

TEST_F(FilterLogParserTest, ADatabaseErrorKeepsNothingHalfDoneAndFailsTheLog) {
  ASSERT_EQ(Parse(RawLog({Line(1, "\\a", "WRITE", "00000000-00000000/00000001")})), RESULT_OK);
  {
    SqlDatabase db;
    db.Open(ChangeDatabasePath());
    db.Execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON ops WHEN NEW.start=666 BEGIN SELECT "
        "RAISE(ABORT,'injected'); END");
  }
  log_.Clear();
  EXPECT_EQ(Parse(RawLog({Line(2, "\\b", "WRITE", "00000000-00000000/00000001"),
                          Line(3, "\\a", "WRITE", "00000000-0000029A/00000001"),
                          Line(4, "\\c", "CREATE")})),
            FILTER_DB_FAILED);
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[0], "Error: Failed to add filter log entry (19: DB_CONSTRAINT[19]: injected)");
  EXPECT_EQ(log_.Lines()[1].rfind("Error: Failed to use filter distil log: ", 0), 0u);
  // Nothing of the failed log was kept, and no cached id names a rolled-back row.
  EXPECT_EQ(GetChangedFiles(100), VolumeFileArray{V("\\a")});
  EXPECT_EQ(ProcessFileIdCache().Size(), 0u);
  EXPECT_TRUE(env_.added_to_scan_cache.empty());
}

TEST_F(FilterLogParserTest, UnopenableLogsAndDatabasesGiveTheirResults) {
  int64_t blind = -1;
  EXPECT_EQ(ParseFilterLog(GetDataFilePath(4) + ".7", env_, blind), FILTER_OPEN_FAILED);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Error: Failed to open filter log " +
                                                   GetDataFilePath(4) +
                                                   ".7 for parsing: No such file or directory"});
  log_.Clear();
  std::filesystem::create_directory(ChangeDatabasePath());  // cannot be a database
  EXPECT_EQ(Parse(RawLog({Line(1, "\\a", "CREATE")})), FILTER_PARSE_FAILED);
  EXPECT_TRUE(log_.Contains("Error: Failed to update filter log: Failed to prepare filter log"));
}

}  // namespace
}  // namespace zarn
