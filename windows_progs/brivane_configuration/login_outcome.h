// What a login result means for the program, shared by the splash and the wizard's login page.
// Toolkit-free; GUI thread (the parameter writes are quick registry writes).
#pragma once

#include <cstdint>

namespace zarn {

// The encryption decision after a successful login, from the server's type S and the local
// "userinfo.encryption_type" L.
enum class EncryptionCheck {
  kNone,        // nothing to ask
  kFirstChoice, // S = 2 and L = 2: the user chooses
  kReenterKey,  // S = 1, L != 1: "Server expects encryption, but not set here"
  kKeyMissing,  // S = 1, L = 1 and the key file cannot be loaded: as kReenterKey, and every
                // file must be sent whole again
};
EncryptionCheck CheckEncryption(int32_t server_type, int32_t local_type, bool key_file_loads);

// Logs what the check found ("Server expects encryption, but not set here", "User encryption
// set, but key is missing") and returns it. For kKeyMissing the caller has the file states reset
// and the change database emptied (ResetPersonalKeyState, a database job for a worker).
EncryptionCheck ApplyEncryptionCheck(int32_t server_type);

// Stores "cache.quota" and "cache.quotaused" in bytes from a result's kilobytes (-1: unknown,
// used 0), and now as the time the space used was reported ("cache.quotausedtime").
void CacheQuota(int64_t quota_kb, int64_t used_kb);

// What the splash does with a failed result R.
enum class SplashFailure {
  kIncorrectPassword,  // R = 3 or 4
  kReferral,           // R = -18
  kLoginDialog,        // R = 0xFF000002
  kContinueOffline,    // auto-login on, the stored account is the one tried, type decided
  kErrorDialog,        // anything else
};
SplashFailure DecideSplashFailure(int32_t result, bool auto_login, bool stored_account_tried,
                                  int32_t local_type);

}  // namespace zarn
