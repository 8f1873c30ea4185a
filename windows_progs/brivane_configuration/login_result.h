// A login result as the windows handle it: the engine's answer on the config pipe, or one the
// program makes itself (no stored account, no engine listening). Plain values; any thread.
#pragma once

#include <cstdint>

namespace zarn {

// Results made inside the program.
inline constexpr int32_t kResultAutoLoginNotSet = static_cast<int32_t>(0xFF000002u);
inline constexpr int32_t kResultServiceNotStarted = static_cast<int32_t>(0xFF000003u);

struct LoginResult {
  enum class Source { kEngine, kProgram };

  int32_t result = 0;
  int64_t quota = 0;        // kilobytes; -1 unknown
  int64_t used = 0;         // kilobytes
  int32_t encryption_type = 2;  // the server's: 0 built-in key, 1 personal key, 2 not decided
  Source source = Source::kEngine;
  // The request a program-made result answers (0: none). Engine results cannot say which request
  // they answer: they answer the one in flight.
  uint64_t request = 0;
};

}  // namespace zarn
