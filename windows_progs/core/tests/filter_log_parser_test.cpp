/*
 * Tests the filter-log parser. ParseFilterLog reads the UTF-16 log at data file 4 and splits each
 * line into time, device, path, operation and an optional parameter. It folds the lines into the
 * change database as block ranges and whole-file or removed marks, and updates the scan cache of
 * the environment. FakeFilterLogEnvironment stands in for the engine. SetUp clears the
 * process-wide file-id cache, because it outlives a single parse. Results are read back through
 * GetChangedFiles, GetChangedRanges, GetLastChangeTime and the fields of the fake.
 */
#include "core/filter_log_parser.h"

#include <gtest/gtest.h>

#include <set>

#include "core/change_database.h"
#include "core/file_id_cache.h"
#include "core/filter_log_line.h"
#include "core/install_paths.h"
#include "core/result_codes.h"
#include "fake_filter_log_environment.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

using testing::kVolume;
using testing::RawLog;

TEST(FilterLogLineTest, Parameters) {
  // Three hex fields: the high and low 32-bit halves of the offset, then the length, so 0x1000 =
  // 4096 is the offset and 0x200 = 512 the length.
  auto write = ParseFilterLogWriteParam("00000000-00001000/00000200");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->first, 4096);
  EXPECT_EQ(write->second, 512);
  // A high half of 1 gives 1 << 32, and text after a third slash is ignored.
  write = ParseFilterLogWriteParam("00000001-00000000/00000010/anything");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->first, int64_t{1} << 32);
  EXPECT_EQ(write->second, 16);
  // Hex digits are accepted in either case.
  EXPECT_TRUE(ParseFilterLogWriteParam("0000000A-0000000b/0000000C"));
  // Rejected inputs: a seven-digit or nine-digit length, a dash in place of the slash, a non-hex
  // digit, a sign, and an empty string; each field takes exactly eight hex digits.
  for (const char* bad : {"00000000-00001000/0000020", "00000000-00001000/000002000",
                          "00000000-00001000-00000200", "0000000g-00001000/00000200",
                          "+0000000-00001000/00000200", ""})
    EXPECT_FALSE(ParseFilterLogWriteParam(bad)) << bad;

  // Two 64-bit values, each written as two eight-digit halves: 0x4E20 = 20000 and 0x1388 = 5000.
  auto truncate = ParseFilterLogTruncateParam("00000000-00004E20/00000000-00001388");
  ASSERT_TRUE(truncate);
  EXPECT_EQ(truncate->first, 20000);
  EXPECT_EQ(truncate->second, 5000);
  for (const char* bad : {"00000000-00004E20/00000000-0000138", "00000000-00004E20/00000000-000013880",
                          "00000000-00004E20:00000000-00001388"})
    EXPECT_FALSE(ParseFilterLogTruncateParam(bad)) << bad;

  // The colon-separated form also splits, but it gives no parameter.
  auto fields = SplitFilterLogLine("1:\\Device\\V:\\a:CREATE");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->path, "\\a");
  EXPECT_FALSE(fields->parameter);
  // In the '|' form the path may hold colons; an empty fifth field is an empty parameter that is
  // still present, and later fields are ignored.
  fields = SplitFilterLogLine("1|D|\\a:b|WRITE||extra");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->path, "\\a:b");
  EXPECT_EQ(fields->parameter, "");
  // Fewer than four fields, or a path such as "[x]", is rejected.
  EXPECT_FALSE(SplitFilterLogLine("1|D|\\a"));
  EXPECT_FALSE(SplitFilterLogLine("1|D|[x]|CREATE"));
}

class FilterLogParserTest : public ::testing::Test {
 protected:
  // The cache is per process, so it would otherwise carry entries from earlier tests.
  void SetUp() override { ProcessFileIdCache().Clear(); }

  int32_t Parse(const std::string& raw) {
    // ParseFilterLog reads this same file through GetDataFilePath(4); blind_time_ is reset so that
    // any value it holds afterwards comes from this parse.
    testing::WriteFileOrDie(data_.File("filter_raw.log"), raw);
    blind_time_ = -1;
    return ParseFilterLog(GetDataFilePath(4), env_, blind_time_);
  }
  // Builds the '|' form "time|device|path|op", adding "|param" only when the parameter is
  // non-empty, as CREATE and DELETE lines have none.
  static std::string Line(int64_t time, const std::string& path, const std::string& op,
                          const std::string& param = "") {
    std::string line = std::to_string(time) + "|" + kVolume + "|" + path + "|" + op;
    if (!param.empty()) line += "|" + param;
    return line;
  }
  static VolumeFile V(const std::string& path) { return {kVolume, path}; }
  // Copying into a set makes comparisons ignore order and duplicates.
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
  // The final line uses the colon-separated form, so both forms are read from one log.
  EXPECT_EQ(Parse(RawLog(lines, false)), RESULT_OK);
  EXPECT_TRUE(log_.Lines().empty());

  // Four files: a.txt, b.txt, the long name and c.txt.
  EXPECT_EQ(GetChangedFiles(1000000).size(), 4u);
  // All 300 writes hit offset 0x2000 = 8192, which with 4096-byte blocks is block 2 and nothing
  // else.
  EXPECT_EQ(Blocks(GetChangedRanges(V("\\docs\\a.txt"), 1000000)), std::set<int64_t>{2});
  ChangeRanges b = GetChangedRanges(V("\\docs\\b.txt"), 1000000);
  // The write at 0x4000 = 16384 lies beyond the size of 5000 set by the truncate and is not among
  // the blocks.
  EXPECT_EQ(Blocks(b), (std::set<int64_t>{0, 1}));
  EXPECT_EQ(b.size, 5000);
  EXPECT_EQ(GetChangedRanges(V(long_name), 1000000).kind, CHANGE_WHOLE);
  EXPECT_EQ(GetChangedRanges(V("\\docs\\c.txt"), 1000000).kind, CHANGE_REMOVED);
  // The last change time is that of the file's latest line: 1000 + 299 = 1299.
  EXPECT_EQ(GetLastChangeTime(V("\\docs\\a.txt")), 1299);
  // Only the CREATE adds to the scan cache, in the "C:" form that JoinVolumePath gives; the writes
  // add nothing.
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
  // A bad parameter is quoted on its own; a missing parameter, an unknown operation or a malformed
  // line is quoted as a whole line or an operation, and an empty line counts as a malformed line.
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
    // Each bad line is followed by a good CREATE, which must still be recorded.
    EXPECT_EQ(Parse(RawLog({c.line, Line(6, "\\ok", "CREATE")})), RESULT_OK) << c.line;
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.warning}) << c.line;
    EXPECT_EQ(GetChangedFiles(100), VolumeFileArray{V("\\ok")}) << c.line;
  }
}

TEST_F(FilterLogParserTest, IgnoresItsOwnFilesAndBlackListedOnes) {
  env_.black_listed.insert("C:\\secret");
  // Writes to the log itself and to GetDataFilePath(3) are split to paths on the volume, then
  // dropped by the parser together with the black-listed "\secret", which the fake matches in its
  // "C:" form.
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
  // tmp.txt is created then deleted and ends outside the cache; new.txt is deleted then created
  // and ends inside it.
  EXPECT_EQ(Parse(RawLog({Line(1, "\\tmp.txt", "CREATE"), Line(2, "\\tmp.txt", "DELETE"),
                          Line(3, "\\new.txt", "DELETE"), Line(4, "\\new.txt", "CREATE")})),
            RESULT_OK);
  EXPECT_EQ(env_.scan_cache, std::set<std::string>{"C:\\new.txt"});
  // new.txt leaves before it joins again: removals go first.
  EXPECT_EQ(env_.removed_from_scan_cache, (std::set<std::string>{"C:\\new.txt", "C:\\tmp.txt"}));
}

// The watcher names a folder's files when it appears, never when it goes: a folder renamed
// away or deleted takes every cached path below it, and what the log created there after the
// removal stays.
TEST_F(FilterLogParserTest, RenamedOrDeletedFolderTakesItsCachedFilesAlong) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> log;  // path, operation
    std::set<std::string> cache;
  } cases[] = {
      {"renamed",
       {{"\\d", "RENAME"}, {"\\e", "CREATE"}, {"\\e\\a", "CREATE"}},
       {"C:\\d2\\c", "C:\\d.txt", "C:\\dx", "C:\\e", "C:\\e\\a"}},
      {"deleted, then made again",
       {{"\\d", "DELETE"}, {"\\d", "CREATE"}, {"\\d\\new", "CREATE"}},
       {"C:\\d", "C:\\d\\new", "C:\\d2\\c", "C:\\d.txt", "C:\\dx"}},
      {"created in it, then renamed",
       {{"\\d\\new", "CREATE"}, {"\\d\\sub\\n2", "CREATE"}, {"\\d", "RENAME"}},
       {"C:\\d2\\c", "C:\\d.txt", "C:\\dx"}},
  };
  // The time keeps rising across the cases, so no two lines share a time.
  int64_t time = 1;
  for (const Case& c : cases) {
    // Each case starts from two paths below "\d" and three siblings that share the "C:\d" prefix,
    // namely "d2\c", "d.txt" and "dx", which must survive every case.
    env_.scan_cache = {"C:\\d\\a", "C:\\d\\sub\\b", "C:\\d2\\c", "C:\\d.txt", "C:\\dx"};
    std::vector<std::string> lines;
    for (const auto& [path, op] : c.log) lines.push_back(Line(time++, path, op));
    EXPECT_EQ(Parse(RawLog(lines)), RESULT_OK) << c.what;
    // In the third case, the paths the log itself created under "\d" before the rename are gone as
    // well.
    EXPECT_EQ(env_.scan_cache, c.cache) << c.what;
  }
}

TEST_F(FilterLogParserTest, StartupWithoutShutdownMeansBlind) {
  auto control = [](int64_t time, const char* word) {
    // Control lines carry a word in the device field and "VKT" where a path would go.
    return std::to_string(time) + "|" + word + "|VKT|";
  };
  // A STARTUP preceded by a SHUTDOWN is a clean restart: not blind and nothing logged.
  EXPECT_EQ(Parse(RawLog({control(10, "SHUTDOWN"), control(20, "STARTUP"),
                          Line(30, "\\a", "CREATE")})),
            RESULT_OK);
  EXPECT_EQ(blind_time_, -1);
  EXPECT_TRUE(log_.Lines().empty());

  env_.tracked = {"C:\\backed-up.txt"};  // changes may have been missed
  // No SHUTDOWN precedes this STARTUP, so the log is blind from its time, 40.
  EXPECT_EQ(Parse(RawLog({control(40, "STARTUP"), Line(50, "\\b", "CREATE"),
                          control(60, "RESTART")})),
            FILTER_BLIND);
  EXPECT_EQ(blind_time_, 40);
  // Logged as an error because tracked files exist; with none tracked, the same message comes
  // without the "Error:" level.
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Error: Filter blind from fresh install or improper shutdown"});
  // The two files are "\a" from the earlier parse and "\b" from this one, since the database is
  // not cleared between parses in this test.
  EXPECT_EQ(GetChangedFiles(100).size(), 2u);  // the rest of the log still counts

  // Marks of one log (the watcher lost track again and again): blind from the first, one line.
  log_.Clear();
  EXPECT_EQ(Parse(RawLog({control(80, "STARTUP"), control(90, "STARTUP"), control(95, "STARTUP")})),
            FILTER_BLIND);
  // The first mark's time, 80, is the blind time, and all three marks are counted in one line.
  EXPECT_EQ(blind_time_, 80);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "Error: Filter blind from fresh install or improper shutdown (3 marks)"});

  // Nothing backed up yet (a new installation): nothing can have been missed.
  env_.tracked.clear();
  log_.Clear();
  // A new installation still counts as blind; only the level of the log line changes.
  EXPECT_EQ(Parse(RawLog({control(70, "STARTUP")})), FILTER_BLIND);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Filter blind from fresh install or improper shutdown"});
}

TEST_F(FilterLogParserTest, FileIdsAreCachedAcrossLogsAndForgottenWhenRowsGo) {
  EXPECT_EQ(Parse(RawLog({Line(1, "\\a", "WRITE", "00000000-00000000/00000001")})), RESULT_OK);
  // The first write caches the file's id, giving one entry.
  EXPECT_EQ(ProcessFileIdCache().Size(), 1u);
  EXPECT_EQ(Parse(RawLog({Line(2, "\\a", "WRITE", "00000000-00002000/00000001")})), RESULT_OK);
  // The second log adds block 2 to the row that block 0 from the first log is already in.
  EXPECT_EQ(Blocks(GetChangedRanges(V("\\a"), 100)), (std::set<int64_t>{0, 2}));

  ClearFileChangesUpTo({V("\\a")}, 100);  // the row goes, and with it the cached id
  EXPECT_EQ(Parse(RawLog({Line(3, "\\a", "WRITE", "00000000-00001000/00000001")})), RESULT_OK);
  // Only block 1 is present, so the earlier blocks did not come back through a stale id.
  EXPECT_EQ(Blocks(GetChangedRanges(V("\\a"), 100)), std::set<int64_t>{1});

  EXPECT_EQ(Parse(RawLog({Line(4, "\\a", "DELETE")})), RESULT_OK);
  // The DELETE also drops the cached id.
  EXPECT_EQ(ProcessFileIdCache().Size(), 0u);
}

TEST_F(FilterLogParserTest, NewAndWrittenFilesAreRecordedUnderTheirLongNames) {
  env_.long_names["\\PROGRA~1\\a"] = "\\Program Files\\a";
  EXPECT_EQ(Parse(RawLog({Line(1, "\\PROGRA~1\\a", "CREATE"),
                          Line(2, "\\PROGRA~1\\a", "WRITE", "00000000-00000000/00000001"),
                          Line(3, "\\PROGRA~1\\a", "DELETE")})),
            RESULT_OK);
  // The CREATE and the WRITE are recorded under the long name, the latest of them at time 2.
  EXPECT_EQ(GetLastChangeTime(V("\\Program Files\\a")), 2);
  EXPECT_EQ(GetLastChangeTime(V("\\PROGRA~1\\a")), 3);  // removals name the path as logged
  EXPECT_EQ(env_.removed_from_scan_cache, std::set<std::string>{"C:\\PROGRA~1\\a"});
  // The long-name entry stays in the scan cache, because the delete removed only the short form.
  EXPECT_EQ(env_.scan_cache, std::set<std::string>{"C:\\Program Files\\a"});
}

TEST_F(FilterLogParserTest, ADatabaseErrorKeepsNothingHalfDoneAndFailsTheLog) {
  ASSERT_EQ(Parse(RawLog({Line(1, "\\a", "WRITE", "00000000-00000000/00000001")})), RESULT_OK);
  {
    SqlDatabase db;
    db.Open(ChangeDatabasePath());
    // The trigger refuses only an insert whose start is 666 = 0x29A, the offset of the "\a" write
    // in the next log.
    db.Execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON ops WHEN NEW.start=666 BEGIN SELECT "
        "RAISE(ABORT,'injected'); END");
  }
  log_.Clear();
  EXPECT_EQ(Parse(RawLog({Line(2, "\\b", "WRITE", "00000000-00000000/00000001"),
                          Line(3, "\\a", "WRITE", "00000000-0000029A/00000001"),
                          Line(4, "\\c", "CREATE")})),
            FILTER_DB_FAILED);
  // Two lines: the failed insert, then the failure of the log as a whole.
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[0], "Error: Failed to add filter log entry (19: DB_CONSTRAINT[19]: injected)");
  EXPECT_EQ(log_.Lines()[1].rfind("Error: Failed to use filter distil log: ", 0), 0u);
  // Nothing of the failed log was kept, and no cached id names a rolled-back row.
  EXPECT_EQ(GetChangedFiles(100), VolumeFileArray{V("\\a")});
  EXPECT_EQ(ProcessFileIdCache().Size(), 0u);
  // The CREATE of "\c" added nothing to the scan cache either.
  EXPECT_TRUE(env_.added_to_scan_cache.empty());
}

TEST_F(FilterLogParserTest, UnopenableLogsAndDatabasesGiveTheirResults) {
  int64_t blind = -1;
  // A path that does not exist gives FILTER_OPEN_FAILED, with the system's error text in the log
  // line.
  EXPECT_EQ(ParseFilterLog(GetDataFilePath(4) + ".7", env_, blind), FILTER_OPEN_FAILED);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Error: Failed to open filter log " +
                                                   GetDataFilePath(4) +
                                                   ".7 for parsing: No such file or directory"});
  log_.Clear();
  // Another process holds the database for longer than the busy wait.
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  SqlDatabase holder;
  holder.Open(ChangeDatabasePath());
  // An exclusive transaction on another connection blocks the parser's access; with the fake
  // clock, the busy wait ends without real waiting, and the result is FILTER_PARSE_FAILED rather
  // than FILTER_DB_FAILED.
  holder.Execute("BEGIN EXCLUSIVE");
  EXPECT_EQ(Parse(RawLog({Line(1, "\\a", "CREATE")})), FILTER_PARSE_FAILED);
  EXPECT_TRUE(log_.Contains("Error: Failed to update filter log: Failed to prepare filter log"));
}


// A torn write leaves a stray byte, loses one, or leaves zeros or half a line: the lines after
// it are still read, and the log counts as blind from the last line read before the damage.
TEST_F(FilterLogParserTest, TornWritesLoseOnlyTheTornLineAndMakeTheLogBlind) {
  std::vector<std::string> lines;
  // Five lines, "\a" to "\e", with times 10, 20, 30, 40 and 50.
  for (const char* name : {"a", "b", "c", "d", "e"})
    lines.push_back(Line(10 * static_cast<int64_t>(lines.size() + 1), std::string("\\") + name,
                         "CREATE"));
  const std::string clean = RawLog(lines);
  const size_t third = RawLog({lines[0], lines[1]}).size();  // where line "c" begins
  std::vector<std::string> many = lines;
  // 3000 more lines, so that damage in line "c" shifts the byte alignment of a long stretch that
  // follows.
  for (int i = 0; i < 3000; ++i) many.push_back(Line(100 + i, "\\many" + std::to_string(i), "CREATE"));
  const std::string long_log = RawLog(many);

  struct Case {
    const char* what;
    std::string raw;
    std::set<std::string> kept;  // changed files afterwards
    int64_t blind_time;          // -1: not blind
    size_t extra_files = 0;
  };
  const std::set<std::string> all = {"\\a", "\\b", "\\c", "\\d", "\\e"};
  const std::set<std::string> without_c = {"\\a", "\\b", "\\d", "\\e"};
  std::string zeros = clean;
  // Twelve zero bytes overwrite the start of line "c".
  std::fill(zeros.begin() + static_cast<std::ptrdiff_t>(third),
            zeros.begin() + static_cast<std::ptrdiff_t>(third + 12), '\0');
  // U+0A41 then U+4E00: the bytes 0A 00 between them look like a line end one byte off.
  const std::string look_alike =
      RawLog({lines[0], Line(15, "\\x\xE0\xA9\x81\xE4\xB8\x80", "CREATE"), lines[1]});
  // Trace of "stray byte": a '?' seven bytes into line "c" breaks that line, "d" and "e" still
  // come through, and the blind time is 20, the time of "b". With the stray byte first, no line
  // precedes the damage and the blind time is 0; a dropped final byte loses "e" and gives 40.
  const Case cases[] = {
      {"stray byte", clean.substr(0, third + 7) + "?" + clean.substr(third + 7), without_c, 20},
      {"lost byte", clean.substr(0, third + 7) + clean.substr(third + 8), without_c, 20},
      {"stray byte first", "?" + clean, {"\\b", "\\c", "\\d", "\\e"}, 0},
      {"zeros", zeros, without_c, 20},
      {"odd length", clean.substr(0, clean.size() - 1), {"\\a", "\\b", "\\c", "\\d"}, 40},
      {"unfinished last line", clean + RawLog({Line(60, "\\f", "CRE")}, false), all, 50},
      {"shifted far beyond", long_log.substr(0, third + 7) + "?" + long_log.substr(third + 7),
       without_c, 20, 3000},
      {"look-alike line end", look_alike, {"\\a", "\\x\xE0\xA9\x81\xE4\xB8\x80", "\\b"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearChangeDatabase();
    log_.Clear();
    // The result is FILTER_BLIND exactly when a blind time is expected.
    EXPECT_EQ(Parse(c.raw), c.blind_time == -1 ? RESULT_OK : FILTER_BLIND);
    EXPECT_EQ(blind_time_, c.blind_time);
    std::set<std::string> changed;
    for (const VolumeFile& v : GetChangedFiles(1000000))
      if (v.path.rfind("\\many", 0) != 0) changed.insert(v.path);
    EXPECT_EQ(changed, c.kept);
    EXPECT_EQ(GetChangedFiles(1000000).size(), c.kept.size() + c.extra_files);
    // The "changes may have been missed" text appears only for blind logs.
    EXPECT_EQ(log_.Contains("changes may have been missed"), c.blind_time != -1);
  }
}

// Reads that fail part way through, through the file system the process uses.
class FailingReads : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Passes every call to the real file, except that only its first Read succeeds; every later Read
  // returns EIO.
  class File : public platform::File {
   public:
    explicit File(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}
    int Read(void* buffer, size_t size, size_t* got) override {
      // The count belongs to each opened file, so each open gets exactly one good read.
      if (reads_++ > 0) return EIO;
      return file_->Read(buffer, size, got);
    }
    int Write(const void* data, size_t size) override { return file_->Write(data, size); }
    int Seek(int64_t offset) override { return file_->Seek(offset); }
    int Truncate(int64_t size) override { return file_->Truncate(size); }
    int Sync() override { return file_->Sync(); }
    int Stat(platform::FileInfo* info) override { return file_->Stat(info); }
    int Close() override { return file_->Close(); }

   private:
    std::unique_ptr<platform::File> file_;
    int reads_ = 0;
  };
  int Open(const std::string& path, const platform::OpenOptions& options,
           std::unique_ptr<platform::File>* file) override {
    // A non-zero open_error fails every Open before the real file system is reached.
    if (open_error != 0) return open_error;
    std::unique_ptr<platform::File> real;
    int rc = ForwardingFileSystem::Open(path, options, &real);
    // Only successful opens are wrapped, and the real file's error code is passed through
    // unchanged.
    if (rc == 0) *file = std::make_unique<File>(std::move(real));
    return rc;
  }
  int open_error = 0;
};

TEST_F(FilterLogParserTest, FileSystemFailuresAreLostChangesOrAFailedOpen) {
  FailingReads failing(platform::CurrentFileSystem());
  platform::ScopedFileSystemOverride use(failing);
  std::vector<std::string> lines;
  // Enough lines that the log takes more than one read, so the second read fails part way through
  // the log.
  for (int i = 0; i < 1000; ++i) lines.push_back(Line(1 + i, "\\f" + std::to_string(i), "CREATE"));
  EXPECT_EQ(Parse(RawLog(lines)), FILTER_BLIND);
  // Blind from the last line read: what the rest said is unknown.
  EXPECT_GT(blind_time_, 1);
  EXPECT_LT(blind_time_, 1000);
  EXPECT_TRUE(log_.Contains("Error: Failed to read filter log " + GetDataFilePath(4) +
                            ": Input/output error"));
  EXPECT_FALSE(GetChangedFiles(100000).empty());  // what was read is kept

  log_.Clear();
  failing.open_error = EACCES;
  // EACCES at open gives FILTER_OPEN_FAILED, logged with "Permission denied".
  EXPECT_EQ(Parse(RawLog(lines)), FILTER_OPEN_FAILED);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Error: Failed to open filter log " +
                                                   GetDataFilePath(4) +
                                                   " for parsing: Permission denied"});
}

}  // namespace
}  // namespace zarn
