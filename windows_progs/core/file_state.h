// How the next backup treats a backed-up path: the values of the file_states table.
#pragma once

#include <cstdint>

namespace zarn {

enum FileState : int {
  FILE_STATE_FULL = 0,      // the next backup sends the whole file
  FILE_STATE_TRACKED = 1,   // the current version is on the server; send changes as a patch
  FILE_STATE_PENDING = 2,   // live on the server but left the selection: send its deletion
  FILE_STATE_UNKNOWN = 15,  // never stored: no row, or the table could not be read
};

// A state as one byte: a stored value no byte holds is no state of ours either.
inline uint8_t FileStateByte(int state) {
  return state >= 0 && state <= 0xFF ? static_cast<uint8_t>(state) : uint8_t{FILE_STATE_UNKNOWN};
}

}  // namespace zarn
