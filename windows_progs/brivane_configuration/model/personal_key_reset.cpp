/*
 * Resets file states, then empties the change database; the second runs even when the first fails.
 */
#include "brivane_configuration/model/personal_key_reset.h"

#include "core/change_database.h"
#include "core/file_state_db.h"

namespace zarn {

bool ResetPersonalKeyState() {
  FileStateDb states;
  bool reset = states.ResetFileStates();
  bool cleared = ClearChangeDatabase();
  return reset && cleared;
}

}  // namespace zarn
