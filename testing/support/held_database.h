// A database that another process is writing: for as long as it lives, another connection holds
// the file in an exclusive transaction, and the clock is one on which a busy time-out passes at
// once, so a reader meets the busy file without waiting for it.
#pragma once

#include <string>

#include "core/sql_database.h"
#include "platform/clock.h"

namespace zarn::testing {

class HeldDatabase {
 public:
  explicit HeldDatabase(const std::string& posix_file) {
    holder_.Open(posix_file);
    holder_.Execute("BEGIN EXCLUSIVE");
  }
  ~HeldDatabase() { holder_.Close(); }  // closing ends the transaction
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;

 private:
  SqlDatabase holder_;
  platform::FakeClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
};

}  // namespace zarn::testing
