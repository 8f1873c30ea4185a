/*
 * Exercises the SQLite wrapper: exception codes and messages, busy-code checks, cursors, getters
 * on NULL, parameter binds, kept statements, transactions under lock contention, and DateTime
 * text. The fixture gives each test a fresh database file holding table t with an integer key, an
 * integer, a text and a blob column. Lock tests install a HookClock, so the busy wait's sleeps are
 * counted and can release another connection while one waits. ExpectThrows checks an exception's
 * code and returns its message, so tests can compare the exact text.
 */
#include "core/sql_database.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/clock.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

class SqlDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_.Under("test.db");
    // Tests that need a second connection open the same file through path_.
    db_.Open(path_);
    db_.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, s TEXT, b BLOB)");
  }
  testing::TempRoot root_;
  std::string path_;
  SqlDatabase db_;
};

// Expects a call to throw wxSQLite3Exception with the given code; gives its message.
template <typename F>
std::string ExpectThrows(int code, F&& call) {
  try {
    call();
  } catch (const wxSQLite3Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), code) << e.GetMessage();
    return e.GetMessage();
  }
  // Reached only when the call returned normally; the empty string also makes any message
  // comparison fail.
  ADD_FAILURE() << "no exception";
  return std::string();
}

// Each message reads NAME[code]: text; codes without a name (42, 26) come out as UNKNOWN_ERROR,
// and a copy keeps both the code and what().
TEST(SqlExceptionTest, MessageCarriesCodeNameAndNumber) {
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {19, "DB_CONSTRAINT[19]: text"}, {42, "UNKNOWN_ERROR[42]: text"},
      {0, "DB_OK[0]: text"},           {101, "DB_DONE[101]: text"},
      {1000, "WDB_ERROR[1000]: text"}, {26, "UNKNOWN_ERROR[26]: text"},
  };
  for (const Case& c : cases) {
    wxSQLite3Exception e(c.code, "text");
    EXPECT_EQ(e.GetMessage(), c.message);
    wxSQLite3Exception copy = e;
    EXPECT_EQ(copy.GetErrorCode(), c.code);
    EXPECT_STREQ(copy.what(), c.message);
  }
  EXPECT_TRUE(IsSqlBusyCode(DB_BUSY));
  EXPECT_TRUE(IsSqlBusyCode(DB_LOCKED));
  // The value is 5 + 512 = 517, whose low byte is the plain busy code 5.
  EXPECT_TRUE(IsSqlBusyCode(5 | (2 << 8)));  // an extended busy code
  EXPECT_FALSE(IsSqlBusyCode(DB_CORRUPT));
  EXPECT_FALSE(IsSqlBusyCode(WDB_ERROR));
}

TEST_F(SqlDatabaseTest, CursorsOverNoRowAndOneRow) {
  SqlResultSet none = db_.Query("SELECT id FROM t");
  // An empty result keeps answering false; a second Next does not fail.
  EXPECT_FALSE(none.Next());
  EXPECT_FALSE(none.Next());
  db_.Execute("INSERT INTO t(n) VALUES(5)");
  SqlResultSet one = db_.Query("SELECT n FROM t");
  EXPECT_TRUE(one.Next());
  EXPECT_EQ(one.GetInt(0), 5);
  EXPECT_FALSE(one.Next());
  EXPECT_FALSE(one.Next());  // does not start over
}

TEST_F(SqlDatabaseTest, QueryInt) {
  EXPECT_EQ(db_.QueryInt("select count(*) from t"), 0);
  // A single NULL value counts as 0, but a query that gives no row at all throws.
  EXPECT_EQ(db_.QueryInt("select NULL"), 0);
  std::string message = ExpectThrows(WDB_ERROR, [&] { db_.QueryInt("select n from t"); });
  EXPECT_EQ(message, "WDB_ERROR[1000]: Invalid scalar query");
  // SQL that names a missing table fails with the engine's DB_ERROR, not the wrapper's WDB_ERROR.
  ExpectThrows(DB_ERROR, [&] { db_.QueryInt("select nothing from nowhere"); });
}

TEST_F(SqlDatabaseTest, GettersGiveDefaultsForNull) {
  // Column 0 is NULL, 1 text, 2 zero and 3 nonzero, so each getter's NULL default and GetBool's
  // zero test can be seen.
  SqlResultSet row = db_.Query("SELECT NULL, 'x', 0, 3");
  ASSERT_TRUE(row.Next());
  EXPECT_EQ(row.GetInt(0, 7), 7);
  EXPECT_EQ(row.GetInt64(0, -8), -8);
  EXPECT_EQ(row.GetText(0, "x"), "x");
  EXPECT_EQ(row.GetColumnText(0), "");
  EXPECT_FALSE(row.GetBool(0));
  EXPECT_FALSE(row.GetBool(2));
  EXPECT_TRUE(row.GetBool(3));
  EXPECT_TRUE(row.IsNull(0));
  EXPECT_FALSE(row.IsNull(1));
  // 5 is SQLite's type code for NULL.
  EXPECT_EQ(row.GetColumnType(0), 5);
  EXPECT_FALSE(row.GetDateTime(0).IsValid());
  EXPECT_FALSE(row.GetDateTime(1).IsValid());
  // The row has columns 0 to 3, so -1 and 4 lie just outside on each side.
  for (int bad : {-1, 4}) {
    std::string message = ExpectThrows(WDB_ERROR, [&] { row.GetColumnText(bad); });
    EXPECT_EQ(message, "WDB_ERROR[1000]: Invalid field index");
    ExpectThrows(WDB_ERROR, [&] { row.GetInt(bad); });
  }
}

TEST_F(SqlDatabaseTest, BindsRoundTripIncludingWideIntegersBlobsAndDates) {
  SqlStatement insert = db_.Prepare("INSERT INTO t(n,s,b) VALUES(?,?,?)");
  // 1 << 40 is 1099511627776, past 32 bits, so only a 64-bit bind keeps it whole.
  const int64_t big = int64_t{1} << 40;
  const unsigned char bytes[] = {0, 1, 2, 0xff};
  insert.Bind(1, big);
  insert.Bind(2, std::string("caf\xc3\xa9 'quoted'"));
  insert.Bind(3, bytes, sizeof bytes);
  EXPECT_EQ(insert.Execute(), 1);
  // Reset lets the statement run again; the new binds then replace the old ones.
  insert.Reset();
  insert.Bind(1, -3);
  DateTime when = DateTime::ParseLocal("2006-05-01 10:20:30");
  ASSERT_TRUE(when.IsValid());
  insert.Bind(2, when);
  insert.BindNull(3);
  EXPECT_EQ(insert.Execute(), 1);
  EXPECT_EQ(db_.GetLastRowId(), 2);
  // An invalid DateTime has no text form, so binding it throws before any step.
  std::string message = ExpectThrows(WDB_ERROR, [&] { insert.Bind(2, DateTime()); });
  EXPECT_EQ(message, "WDB_ERROR[1000]: Error binding date/time param");
  // The statement has three parameters; index 4 is refused by SQLite with DB_RANGE.
  ExpectThrows(DB_RANGE, [&] { insert.Bind(4, 1); });

  SqlResultSet rows = db_.Query("SELECT n, s, b FROM t ORDER BY id");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.GetInt64(0), big);
  EXPECT_EQ(rows.GetText(1), "caf\xc3\xa9 'quoted'");
  int length = 0;
  const unsigned char* blob = rows.GetBlob(2, length);
  ASSERT_EQ(length, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob), 4),
            std::string(reinterpret_cast<const char*>(bytes), 4));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.GetInt(0), -3);
  // A bound DateTime is stored as local "YYYY-MM-DD HH:MM:SS" text and reads back equal.
  EXPECT_EQ(rows.GetColumnText(1), "2006-05-01 10:20:30");
  EXPECT_EQ(rows.GetDateTime(1), when);
  EXPECT_TRUE(rows.IsNull(2));
}

TEST_F(SqlDatabaseTest, NoCopyBindReadsTheCallersTextIncludingNulBytes) {
  SqlStatement insert = db_.Prepare("INSERT INTO t(s) VALUES(?)");
  std::string text("a\0b", 3);
  insert.BindNoCopy(1, text);
  EXPECT_EQ(insert.Execute(), 1);
  text = "second";  // rebound after the change: the step reads the text as it is then
  insert.BindNoCopy(1, text);
  EXPECT_EQ(insert.Execute(), 1);
  // Casting to BLOB makes length() count bytes, so 3 shows the NUL and the b after it were kept.
  SqlResultSet rows = db_.Query("SELECT length(CAST(s AS BLOB)), s FROM t ORDER BY id");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.GetInt(0), 3);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.GetText(1), "second");
}

TEST_F(SqlDatabaseTest, StatementExecuteOfARowThrowsWithCodeZeroAndResets) {
  db_.Execute("INSERT INTO t(n) VALUES(1)");
  SqlStatement select = db_.Prepare("SELECT n FROM t");
  // Execute on a statement that yields a row throws with code 0, and the statement is reset.
  ExpectThrows(DB_OK, [&] { select.Execute(); });
  SqlResultSet rows = select.Query();  // starts from the first row again
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.GetInt(0), 1);
}

TEST_F(SqlDatabaseTest, StepErrorAfterFirstRowReportsConnectionText) {
  db_.Execute("INSERT INTO t(n) VALUES(1); INSERT INTO t(n) VALUES(2)");
  // -9223372036854775807-1 is the smallest int64, whose abs overflows; the first row steps fine
  // and the second fails.
  const char* sql =
      "SELECT CASE WHEN n=2 THEN abs(-9223372036854775807-1) ELSE n END FROM t ORDER BY id";
  // Cursor over a borrowed statement, moved into a default-constructed one.
  SqlStatement statement = db_.Prepare(sql);
  SqlResultSet rows;
  // Move-assigning into a default cursor must carry over the borrowed statement.
  rows = statement.Query();
  ASSERT_TRUE(rows.Next());
  std::string message = ExpectThrows(DB_ERROR, [&] { rows.Next(); });
  EXPECT_EQ(message, "DB_ERROR[1]: integer overflow");
  ExpectThrows(WDB_ERROR, [&] { rows.Next(); });  // the cursor gave its statement up
  // The statement stays usable.
  SqlResultSet again = statement.Query();
  EXPECT_TRUE(again.Next());

  SqlResultSet owned = db_.Query(sql);
  ASSERT_TRUE(owned.Next());
  // A cursor that owns its statement reports the same step error.
  ExpectThrows(DB_ERROR, [&] { owned.Next(); });
}

TEST_F(SqlDatabaseTest, SchemaObjectsAreToldApartByType) {
  db_.Execute("CREATE INDEX t_idx ON t(n)");
  EXPECT_TRUE(db_.TableExists("t"));
  EXPECT_FALSE(db_.TableExists("t_idx"));
  EXPECT_TRUE(db_.IndexExists("t_idx"));
  EXPECT_FALSE(db_.IndexExists("t"));
  EXPECT_FALSE(db_.TableExists("x' or '1'='1"));  // bound, not pasted into the SQL
}

// A kept statement is compiled once per connection and comes back reset, whatever its last
// user left; transactions run through kept statements too.
TEST_F(SqlDatabaseTest, KeptStatementsComeBackResetAndGoWithTheConnection) {
  db_.Execute("CREATE TABLE k(v INTEGER PRIMARY KEY)");
  SqlStatement& insert = db_.PrepareKept("INSERT INTO k(v) VALUES(?)");
  for (int round = 0; round < 3; ++round) {
    db_.Begin();
    SqlStatement& again = db_.PrepareKept("INSERT INTO k(v) VALUES(?)");
    // The same statement object comes back each round, so it is compiled once per connection.
    EXPECT_EQ(&again, &insert);
    again.Bind(1, round);
    again.Execute();
    db_.Commit();
  }
  insert.Bind(1, 0);
  // Key 0 already exists, so the primary key refuses the row.
  EXPECT_THROW(insert.Execute(), wxSQLite3Exception);  // a failed step leaves it usable
  db_.Begin();
  db_.PrepareKept("INSERT INTO k(v) VALUES(?)").Bind(1, 9);
  // The bind made through the previous PrepareKept call is still there, so handing the statement
  // back keeps its binds.
  db_.PrepareKept("INSERT INTO k(v) VALUES(?)").Execute();
  // Rolling back drops key 9, leaving 0, 1 and 2.
  db_.Rollback();
  {
    SqlResultSet first = db_.PrepareKept("SELECT v FROM k ORDER BY v").Query();
    ASSERT_TRUE(first.Next());  // left after the first row: the next user starts over
    // Though the first cursor still stands after row 0, this one starts over and sees all three
    // rows.
    SqlResultSet rows = db_.PrepareKept("SELECT v FROM k ORDER BY v").Query();
    std::vector<int> values;
    while (rows.Next()) values.push_back(rows.GetInt(0));
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2}));
  }
  // Closing finalizes them: the file is then free to go.
  db_.Close();
  db_.Open(path_);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM k"), 3);
  // After reopening, the kept statement is compiled again on the new connection.
  SqlResultSet count = db_.PrepareKept("SELECT COUNT(*) FROM k").Query();
  ASSERT_TRUE(count.Next());
  EXPECT_EQ(count.GetInt(0), 3);
}

TEST(SqlDatabaseStateTest, ClosedDatabaseAndEmptyObjectsThrow) {
  SqlDatabase db;
  std::string message = ExpectThrows(WDB_ERROR, [&] { db.Execute("select 1"); });
  EXPECT_EQ(message, "WDB_ERROR[1000]: No Database opened");
  ExpectThrows(WDB_ERROR, [&] { db.Begin(); });
  SqlStatement empty;
  // Reset and Finalize on an empty statement do nothing; only a bind throws.
  empty.Reset();
  empty.Finalize();
  EXPECT_EQ(ExpectThrows(WDB_ERROR, [&] { empty.Bind(1, 1); }),
            "WDB_ERROR[1000]: Statement not accessible");
  SqlResultSet none;
  ExpectThrows(WDB_ERROR, [&] { none.Next(); });
  testing::TempRoot root;
  // The folders do not exist, so SQLite cannot create the file.
  ExpectThrows(DB_CANTOPEN, [&] { db.Open(root.Under("missing/folder/x.db")); });
  db.Close();
}

TEST_F(SqlDatabaseTest, FailedTransactionRollsBack) {
  db_.Begin();
  db_.Execute("INSERT INTO t(id) VALUES(1)");
  // The duplicate key fails one statement, but the earlier insert stays until Rollback.
  ExpectThrows(DB_CONSTRAINT, [&] { db_.Execute("INSERT INTO t(id) VALUES(1)"); });
  db_.Rollback();
  EXPECT_EQ(db_.QueryInt("select count(*) from t"), 0);
}

// A clock whose sleeps run a hook: lets a test act while a connection waits for a lock.
class HookClock : public platform::Clock {
 public:
  int64_t NowUnix() override { return fake_.NowUnix(); }
  int64_t NowUnixMs() override { return fake_.NowUnixMs(); }
  int64_t TickMs() override { return fake_.TickMs(); }
  // Counts each sleep and lets the fake time advance before the hook runs, so a hook sees the time
  // already waited.
  void SleepMs(int64_t ms) override {
    ++sleeps;
    fake_.SleepMs(ms);
    if (on_sleep) on_sleep();
  }
  int64_t TotalSleptMs() const { return fake_.TotalSleptMs(); }
  std::function<void()> on_sleep;
  int sleeps = 0;

 private:
  platform::FakeClock fake_;
};

// A reader that goes on to write must not be refused while another writer is active: the
// write lock is taken up front and the busy wait covers it.
TEST_F(SqlDatabaseTest, WriterWaitsForAnotherWriterAndThenSucceeds) {
  HookClock clock;
  platform::ScopedClockOverride use(clock);
  SqlDatabase other;
  other.Open(path_);
  other.Begin();
  other.Execute("INSERT INTO t(n) VALUES(1)");
  bool released = false;
  // The first sleep of db_'s busy wait commits other's transaction, freeing the write lock.
  clock.on_sleep = [&] {
    if (!released) {
      other.Commit();
      released = true;
    }
  };
  // The default Begin takes the write lock at once, so it waits here and then sees other's
  // committed row, giving before == 1.
  db_.Begin();
  EXPECT_TRUE(released);
  int before = db_.QueryInt("select count(*) from t");
  db_.Execute("INSERT INTO t(n) VALUES(2)");
  db_.Commit();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(db_.QueryInt("select count(*) from t"), 2);
}

// Why writers must not begin deferred: a reader that later wants to write while another
// writer holds the reserved lock is refused at once, without any wait.
TEST_F(SqlDatabaseTest, DeferredReaderIsRefusedAtOnceWhenItTriesToWrite) {
  HookClock clock;
  platform::ScopedClockOverride use(clock);
  SqlDatabase other;
  other.Open(path_);
  // A deferred transaction holds only a read lock after its first query.
  db_.Begin(BEGIN_DEFERRED);
  db_.QueryInt("select count(*) from t");
  other.Begin();
  other.Execute("INSERT INTO t(n) VALUES(1)");
  // Waiting cannot help a reader that must upgrade while another writer holds the reserved lock,
  // so SQLite returns busy without calling the busy handler; no sleep is counted.
  ExpectThrows(DB_BUSY, [&] { db_.Execute("INSERT INTO t(n) VALUES(2)"); });
  EXPECT_EQ(clock.sleeps, 0);
  db_.Rollback();
  other.Commit();
}

TEST_F(SqlDatabaseTest, BusyTimeOutEndsAfterSixtySecondsOfWaiting) {
  HookClock clock;
  platform::ScopedClockOverride use(clock);
  SqlDatabase other;
  other.Open(path_);
  // An exclusive lock blocks even reads on the other connection.
  other.Execute("begin exclusive transaction");
  std::string message = ExpectThrows(DB_BUSY, [&] { db_.QueryInt("select count(*) from t"); });
  EXPECT_EQ(message, "DB_BUSY[5]: database is locked");
  // The wait sleeps exactly the default timeout in total before giving up.
  EXPECT_EQ(clock.TotalSleptMs(), SqlDatabase::kDefaultBusyTimeoutMs);
  other.Rollback();
  EXPECT_EQ(db_.QueryInt("select count(*) from t"), 0);
}

TEST(DateTimeTest, LocalTextRoundTripsAndRejectsOtherForms) {
  DateTime t = DateTime::ParseLocal("2006-05-01 10:20:30");
  ASSERT_TRUE(t.IsValid());
  // Parsed text has whole seconds, so the millisecond part is 0.
  EXPECT_EQ(t.GetUnixMs() % 1000, 0);
  EXPECT_EQ(t.FormatLocal(), "2006-05-01 10:20:30");
  // Each of these is refused: empty, date only, a day past the month's end, a T separator, hour
  // 24, a letter in a digit's place, trailing text.
  for (const char* bad : {"", "2006-05-01", "2006-02-31 10:00:00", "2006-05-01T10:20:30",
                          "2006-05-01 24:00:00", "20x6-05-01 10:20:30", "2006-05-01 10:20:30 "}) {
    EXPECT_FALSE(DateTime::ParseLocal(bad).IsValid()) << bad;
  }
  EXPECT_EQ(DateTime().FormatLocal(), "");
  EXPECT_EQ(DateTime::ParseLocal("2006-05-15 10:20:30").MinusDays(14).FormatLocal(),
            "2006-05-01 10:20:30");
  // Across a daylight-saving change (in zones that have one) the wall-clock time stays.
  EXPECT_EQ(DateTime::ParseLocal("2006-04-05 10:20:30").MinusDays(14).FormatLocal(),
            "2006-03-22 10:20:30");
  // An invalid time stays invalid after arithmetic.
  EXPECT_FALSE(DateTime().MinusDays(1).IsValid());
}

}  // namespace
}  // namespace zarn
