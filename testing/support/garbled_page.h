// Damage inside an SQLite file that still opens: the page holding a table's rows (its root page,
// which holds them all while they are few) overwritten with pseudo-random bytes, as a garbled
// write would leave it. The file's other tables still read.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "core/sql_database.h"
#include "core/sql_exception.h"

namespace zarn::testing {

// False when the file or the table cannot be read, or the page cannot be written.
inline bool GarbleTablePage(const std::string& posix_file, const std::string& table) {
  int page = 0;
  int size = 0;
  try {
    SqlDatabase db;
    db.Open(posix_file);
    page = db.QueryInt("SELECT rootpage FROM sqlite_master WHERE name='" + table + "'");
    size = db.QueryInt("PRAGMA page_size");
  } catch (const wxSQLite3Exception&) {
    return false;
  }
  if (page < 2 || size <= 0) return false;
  std::string garbage(static_cast<size_t>(size), '\0');
  uint32_t x = 20261215;
  for (char& c : garbage) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::fstream file(posix_file, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(page - 1) * size);
  file.write(garbage.data(), size);
  file.flush();
  return file.good();
}

}  // namespace zarn::testing
