/*
 * Replaces the configuration store's backup sets, folder items and rules with one unchosen user
 * set per name, each including sample_win, a backslash and the name, all in one transaction. Any
 * store error gives false; true comes only after the commit.
 */
#include "sample_sets.h"

#include "core/configuration_store.h"
#include "core/sql_database.h"
#include "core/sql_exception.h"

namespace zarn::testing {

bool WriteSampleSets(const std::string& sample_win, const std::vector<std::string>& names) {
  try {
    ConfigurationStore::CreateSchema(/*keep_complete=*/true);
    SqlDatabase db;
    db.Open(ConfigurationStore::FilePath());
    db.Begin();
    db.Execute("DELETE FROM sets");
    db.Execute("DELETE FROM fsitems");
    db.Execute("DELETE FROM rules");
    for (const std::string& name : names) {
      // selected is written as 0 for every set, and the row id of each new set ties its single
      // included folder item to it.
      SqlStatement set = db.Prepare("INSERT INTO sets(name,user,selected) VALUES(?,1,0)");
      set.Bind(1, name);
      set.Execute();
      const int64_t id = db.GetLastRowId();
      SqlStatement folder = db.Prepare("INSERT INTO fsitems(set_id,include,folder) VALUES(?,1,?)");
      folder.Bind(1, id);
      folder.Bind(2, sample_win + "\\" + name);
      folder.Execute();
    }
    db.Commit();
  } catch (const wxSQLite3Exception&) {
    return false;
  }
  return true;
}

}  // namespace zarn::testing
