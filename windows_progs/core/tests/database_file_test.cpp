#include "core/database_file.h"

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace zarn {
namespace {

// A file is rewritten only when deleted rows left at least a quarter of it, and 1024 pages, free.
TEST(CompactWhenWorthItTest, RewritesOnlyWhenEnoughIsFree) {
  struct Case {
    int rows;     // of about one page each
    int deleted;  // the first ones
    bool compacts;
  } cases[] = {
      {3000, 2900, true},   // nearly all free
      {500, 500, false},    // all free, but fewer than 1024 pages
      {8000, 1500, false},  // over 1024 pages, under a quarter of the file
      {8000, 2500, true},
  };
  for (const Case& c : cases) {
    testing::TempRoot root;
    SqlDatabase db;
    db.Open(root.Under("test.db"));
    db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)");
    db.Begin();
    db.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(c.rows) + ") INSERT INTO t(id, b) SELECT i, zeroblob(3500) FROM n");
    db.Commit();
    db.Execute("DELETE FROM t WHERE id <= " + std::to_string(c.deleted));
    const int before = db.QueryInt("PRAGMA page_count");
    EXPECT_EQ(CompactWhenWorthIt(db), c.compacts) << c.rows << " " << c.deleted;
    EXPECT_EQ(db.QueryInt("PRAGMA page_count") < before, c.compacts);
    EXPECT_EQ(db.QueryInt("SELECT count(*) FROM t"), c.rows - c.deleted);
    EXPECT_FALSE(CompactWhenWorthIt(db));  // nothing left to win
  }
}

}  // namespace
}  // namespace zarn
