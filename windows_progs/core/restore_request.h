// One restore request as a user asks for it: the files (each a version of a manifest path and
// where it goes), the machine whose backup they come from and the key to decipher them with.
// The engine keeps it as a RestoreRequest in the StateDatabase (a restores row and one
// restore_files row per file).
#pragma once

#include <string>

#include "core/restore_item.h"

namespace zarn {

struct RestoreRequest {
  std::string machine_id;      // empty: this machine's own backup
  std::string machine_alias;
  std::string encryption_key;  // a key file's plain name; empty: the engine's own setting
  RestoreItemArray items;      // in order; only what was asked for (never a restored state)
};

}  // namespace zarn
