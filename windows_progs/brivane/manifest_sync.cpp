/*
 * Brings the stored manifest into line with the server's and keeps its user section current.
 * SyncManifest compares the stored manifest's hash with the server's. When they differ or nothing
 * is stored, it downloads the server's manifest, starts an empty one, or registers an unknown
 * machine. A manifest taken anew also has its encryption type fetched or set on the server. The
 * manifest is stored again when it was replaced or when the section from BuildManifestUserText
 * changed.
 */
#include "brivane/manifest_sync.h"

#include <functional>
#include <utility>
#include <vector>

#include "brivane/backup_commands.h"
#include "brivane/server_connection.h"
#include "brivane/server_reply.h"
#include "core/log.h"
#include "core/machine_id.h"
#include "core/manifest.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "core/stored_manifest.h"
#include "core/user_hives.h"
#include "core/worker_thread.h"
#include "platform/registry.h"
#include "platform/user_profiles.h"

namespace zarn {
namespace {

// Reports the connecting phase; status may be null.
void PushConnecting(MessageQueue* status) {
  if (status != nullptr) status->Push(std::make_unique<PipeMessage>(MSG_PHASE_CONNECTING));
}

// Up to kSyncAttempts calls, waiting between them only after a failed connect.
int32_t WithConnectRetries(const std::function<int32_t()>& call) {
  // Example: if kSyncAttempts is 3, the sequence is fail, wait, fail, wait, fail, and the third
  // result is returned with no last wait. Any result other than a connect failure ends the loop at
  // once.
  int32_t result = RESULT_CONNECT_FAILED;
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    result = call();
    // A stop asked during the call wins over its result, so a cancelled sync never reports a
    // server failure.
    if (ThreadShouldStop()) return RESULT_CANCELLED;
    if (result != RESULT_CONNECT_FAILED || attempt == kSyncAttempts - 1) break;
    SleepUnlessStopped(kSyncRetryWaitMs);
    if (ThreadShouldStop()) return RESULT_CANCELLED;
  }
  return result;
}

int32_t GetInfo(ServerConnection& connection, const SyncAccount& account, int* type) {
  return WithConnectRetries([&] {
    int64_t quota_kb = 0;
    int server_type = ENCRYPTION_NOT_SET;
    int32_t result = connection.GetMachineInfo(account.user_name, account.password,
                                               account.machine_id, account.computer_name,
                                               &quota_kb, &server_type);
    // type is written only on success, so a failure leaves the caller's value as it was.
    if (result == RESULT_OK) *type = server_type;
    return result;
  });
}

struct Label {
  const char* value;
  const char* label;
};
// Registry value names of the shell folders, each mapped to the label the manifest uses; a
// per-user entry and its common entry share one label.
constexpr Label kFolderLabels[] = {
    {"Desktop", "Desktop"},         {"Common Desktop", "Desktop"},
    {"Personal", "Documents"},      {"Common Documents", "Documents"},
    {"My Music", "Music"},          {"CommonMusic", "Music"},
    {"My Pictures", "Pictures"},    {"CommonPictures", "Pictures"},
    {"My Video", "Videos"},         {"CommonVideo", "Videos"},
};

// The local account of a security identifier text, or "" when none has it.
std::string AccountOfSid(const std::vector<platform::UserProfile>& profiles,
                         const std::string& sid) {
  for (const platform::UserProfile& profile : profiles) {
    if (platform::ProfileSid(profile) == sid) return profile.name;
  }
  return {};
}

// A stored user section ends in "\n"; the one built here does not.
bool SameUserText(const std::string& stored, const std::string& built) {
  // Example: stored "USERS|a\n" matches built "USERS|a": it is one character longer, ends in a
  // newline, and the rest is equal.
  if (stored == built) return true;
  return stored.size() == built.size() + 1 && stored.back() == '\n' &&
         stored.compare(0, built.size(), built) == 0;
}

}  // namespace

SyncAccount CurrentSyncAccount() {
  SyncAccount account;
  account.user_name = GetAccountUserName();
  account.password = GetAccountPassword();
  account.machine_id = GetMachineId();
  account.computer_name = GetComputerNameCached();
  account.local_encryption_type = GetEncryptionType();
  return account;
}

std::string BuildManifestUserText() {
  // The user hives are loaded so that their shell folder keys can be read, and they are unloaded
  // before returning.
  LoadUserHives();
  std::vector<std::pair<std::string, std::string>> accounts;  // name -> registry key
  // Accounts keep their first-seen order. An empty name (a SID with no local profile) or a name
  // already seen is skipped, so an account found both as a loaded hive and under HKEY_USERS
  // appears once.
  auto add = [&accounts](const std::string& name, const std::string& key) {
    if (name.empty()) return;
    for (const auto& known : accounts) {
      if (known.first == name) return;
    }
    accounts.emplace_back(name, key);
  };
  add("All Users", "HKLM");
  const std::vector<platform::UserProfile> profiles =
      platform::CurrentUserProfiles().ListProfiles();
  for (const auto& [key, sid] : GetLoadedHiveMap()) add(AccountOfSid(profiles, sid), key);
  for (const std::string& subkey : platform::CurrentRegistry().ListSubkeys("HKEY_USERS")) {
    add(AccountOfSid(profiles, subkey), "HKEY_USERS\\" + subkey);
  }

  // The text is a "USERS|" line of the names joined by "|", then one line "name\label|path" for
  // each folder found; folders that are missing or empty are left out.
  std::string text = "USERS|";
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (i > 0) text += '|';
    text += accounts[i].first;
  }
  for (const auto& [name, key] : accounts) {
    const std::string folders = key + "\\" + platform::kShellFoldersSubkey;
    for (const Label& label : kFolderLabels) {
      std::optional<std::string> path = platform::ReadRegString(folders, label.value);
      if (!path || path->empty()) continue;
      text += "\n" + name + "\\" + label.label + "|" + *path;
    }
  }
  UnloadUserHives();
  return text;
}

int32_t SyncManifest(ServerConnection& connection, const SyncAccount& account,
                     MessageQueue* status, std::unique_ptr<Manifest>* manifest,
                     int* encryption_type, bool* taken_anew,
                     StoredManifestLayout* stored_layout) {
  manifest->reset();
  if (taken_anew) *taken_anew = true;
  // Parsed as it is decompressed: the whole text is never held.
  std::unique_ptr<Manifest> local = LoadStoredManifestIfAny(stored_layout);
  const std::string local_hash = local ? local->GetHash() : std::string();
  // Stays the empty-manifest hash unless the server returns one, so when the server has no
  // manifest an empty stored one still matches.
  std::string server_hash(kEmptyManifestHash);
  bool server_hash_known = false;

  int32_t result = RESULT_OK;
  if (local) {
    std::string hash;
    result = WithConnectRetries([&] {
      return GetManifestHash(connection, account.user_name, account.password, account.machine_id,
                             &hash);
    });
    if (result == RESULT_CANCELLED) return result;
    if (result == RESULT_OK) {
      server_hash = hash;
      server_hash_known = true;
    }
    // Only a missing manifest or an unknown machine goes on past a failed hash request; any other
    // failure ends the sync.
    if (result != RESULT_OK && result != SERVER_NO_MANIFEST && result != SERVER_UNKNOWN_MACHINE) {
      return result;
    }
    // An unknown machine is registered even when an empty local manifest matches the empty
    // hash: without the registration every later command fails.
    if (server_hash != local_hash || result == SERVER_UNKNOWN_MACHINE) local.reset();
  }

  bool replaced = false;
  bool registered = false;
  if (!local) {
    replaced = true;
    if (result != SERVER_UNKNOWN_MACHINE && result != SERVER_NO_MANIFEST) {
      std::unique_ptr<Manifest> downloaded;
      for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
        result = GetManifest(connection, account.user_name, account.password, account.machine_id,
                             &downloaded, status);
        if (ThreadShouldStop()) return RESULT_CANCELLED;
        // A receive failure on the first attempt is retried at once, with no wait; connect
        // failures wait between attempts as in WithConnectRetries.
        if (result == RESULT_RECEIVE_FAILED && attempt == 0) continue;
        if (result != RESULT_CONNECT_FAILED || attempt == kSyncAttempts - 1) break;
        SleepUnlessStopped(kSyncRetryWaitMs);
        if (ThreadShouldStop()) return RESULT_CANCELLED;
      }
      if (result == RESULT_OK) {
        local = std::move(downloaded);
        // The downloaded text carries its own hash; the empty-manifest hash stands in for the
        // server's only when the server was actually asked.
        if (server_hash_known) local->SetHash(server_hash);
      } else {
        // Status goes back to connecting before the failure is handled or the next server calls
        // are made.
        PushConnecting(status);
        if (result != SERVER_NO_MANIFEST && result != SERVER_UNKNOWN_MACHINE) {
          LogError("Zarn servers replied %d to retrieve manifest.", result);
          return result;
        }
      }
    }
    // Registration: the machine information call comes first, then the local encryption type is
    // set on the server and an empty manifest is started.
    if (!local && result == SERVER_UNKNOWN_MACHINE) {
      LogInfo("Registering machine account");
      int server_type = ENCRYPTION_NOT_SET;
      result = GetInfo(connection, account, &server_type);
      if (result != RESULT_OK) {
        if (result != RESULT_CANCELLED) {
          LogError("Failed to register machine account: %08x", static_cast<uint32_t>(result));
        }
        return result;
      }
      result = connection.SetMachineEncryption(account.user_name, account.password,
                                               account.machine_id, account.local_encryption_type);
      if (result != RESULT_OK) {
        if (result != RESULT_CANCELLED) {
          LogError("Failed to set machine encryption type: %08x", static_cast<uint32_t>(result));
        }
        return result;
      }
      *encryption_type = account.local_encryption_type;
      local = std::make_unique<Manifest>();
      registered = true;
    } else if (!local) {
      // The server has no manifest, so an empty one is started; being replaced, it has its
      // encryption type fetched below.
      LogError("Zarn servers replied no manifest, creating one.");
      local = std::make_unique<Manifest>();
    }
  }

  if (replaced) {
    PushConnecting(status);
    if (!registered) {
      LogWarning("Fetching encryption type from Zarn servers");
      result = GetInfo(connection, account, encryption_type);
      if (result != RESULT_OK) {
        if (result != RESULT_CANCELLED) {
          LogError("Failed to retrieve machine encryption type: %08x",
                   static_cast<uint32_t>(result));
        }
        return result;
      }
      // The server has no type yet, so the local type is sent to it.
      if (*encryption_type == ENCRYPTION_NOT_SET) {
        const int type = account.local_encryption_type;
        LogWarning("Setting encryption on Zarn servers: %d", type);
        result = connection.SetMachineEncryption(account.user_name, account.password,
                                                 account.machine_id, type);
        if (result == RESULT_CANCELLED || ThreadShouldStop()) return RESULT_CANCELLED;
        if (result != RESULT_OK) {
          LogError("Failed to set machine encryption type: %08x", static_cast<uint32_t>(result));
          return result;
        }
      }
    }
  }

  const std::string user_text = BuildManifestUserText();
  // A manifest kept from disk is rewritten only when its user section differs by more than a
  // trailing newline; a replaced one is always stored.
  if (replaced || !SameUserText(local->GetUserText(), user_text)) {
    local->SetUserText(user_text);
    StoreManifest(*local, stored_layout);
  }
  *manifest = std::move(local);
  // taken_anew was set true at the start, so every early return reports the manifest as taken
  // anew; here it says whether the manifest was replaced.
  if (taken_anew) *taken_anew = replaced;
  return RESULT_OK;
}

}  // namespace zarn
