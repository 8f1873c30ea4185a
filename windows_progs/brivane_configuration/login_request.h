// Writing a login request to the engine's login pipe. The request carries the password, so it
// goes only to a pipe served by root (the engine); a pipe served by anyone else gets nothing.
// Blocking (pipe I/O): call it on a worker. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

inline constexpr int kLoginAttempts = 5;
inline constexpr int kLoginRetryMs = 5;
// While others keep the pipe's queue of connecting clients full, a try waits this long for its
// place in it.
inline constexpr int64_t kLoginConnectWaitMs = 10000;

// Up to kLoginAttempts tries, kLoginRetryMs apart (none after a try that found no place within
// kLoginConnectWaitMs): true once the request was written.
bool SendLoginRequest(const std::string& user_name, const std::string& password);

}  // namespace zarn
