/*
 * Turns a login's server answer into local decisions. The encryption check compares the server's
 * encryption type with the local one and logs the mismatches. CacheQuota stores the quota in bytes
 * together with the time it was set. DecideSplashFailure chooses how the splash reacts to a failed
 * login.
 */
#include "brivane_configuration/login_outcome.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include "brivane_configuration/login_result.h"
#include "core/data_keys.h"
#include "core/log.h"
#include "core/parameters.h"
#include "platform/clock.h"

namespace zarn {

EncryptionCheck CheckEncryption(int32_t server_type, int32_t local_type, bool key_file_loads) {
  if (server_type == 2 && local_type == 2) return EncryptionCheck::kFirstChoice;
  if (server_type == 1 && local_type != 1) return EncryptionCheck::kReenterKey;
  if (server_type == 1 && local_type == 1 && !key_file_loads) return EncryptionCheck::kKeyMissing;
  return EncryptionCheck::kNone;
}

EncryptionCheck ApplyEncryptionCheck(int32_t server_type) {
  const int32_t local_type = GetEncryptionType();
  bool key_file_loads = true;
  // The key file is loaded only when both sides have type 1. The key schedule is wiped right
  // after, since only whether it loaded is needed.
  if (server_type == 1 && local_type == 1) {
    BF_KEY schedule;
    key_file_loads = LoadUserKeyFile(&schedule);
    OPENSSL_cleanse(&schedule, sizeof schedule);
  }
  const EncryptionCheck check = CheckEncryption(server_type, local_type, key_file_loads);
  if (check == EncryptionCheck::kReenterKey) {
    LogError("Server expects encryption, but not set here");
  } else if (check == EncryptionCheck::kKeyMissing) {
    LogError("User encryption set, but key is missing");
  }
  return check;
}

void CacheQuota(int64_t quota_kb, int64_t used_kb) {
  // -1 is kept as it is, with the used figure set to 0. Otherwise kilobytes become bytes, so 2048
  // becomes 2,097,152.
  if (quota_kb == -1) {
    SetCacheQuota(-1);
    SetCacheQuotaUsed(0);
  } else {
    SetCacheQuota(quota_kb * 1024);
    SetCacheQuotaUsed(used_kb * 1024);
  }
  // Runs that end from now on add to the figure the server just gave (the status window's).
  SetCacheQuotaUsedTime(platform::CurrentClock().NowUnix());
}

SplashFailure DecideSplashFailure(int32_t result, bool auto_login, bool stored_account_tried,
                                  int32_t local_type) {
  // Order counts: the credential and referral results win even with auto-login on. Continuing
  // offline needs auto-login, a tried stored account and a local type other than 2.
  if (result == 3 || result == 4) return SplashFailure::kIncorrectPassword;
  if (result == -18) return SplashFailure::kReferral;
  if (result == kResultAutoLoginNotSet) return SplashFailure::kLoginDialog;
  if (auto_login && stored_account_tried && local_type != 2) return SplashFailure::kContinueOffline;
  return SplashFailure::kErrorDialog;
}

}  // namespace zarn
