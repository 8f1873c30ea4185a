// Manifest synchronisation: a backup run starts from the same Manifest as the data server. The
// stored copy is kept when its hash equals the server's; otherwise the server's is downloaded,
// an empty one is started (the server has none) or the machine is registered (the server does
// not know it). A manifest got anew settles the machine's encryption type with the web server.
// Finally the manifest's user section (the computer's accounts and their standard folders) is
// refreshed and the manifest stored when it changed.
//
// Runs on the backup thread; the connection belongs to it meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zarn {

class Manifest;
class MessageQueue;
class ServerConnection;
struct StoredManifestLayout;

inline constexpr int kSyncAttempts = 10;
inline constexpr int64_t kSyncRetryWaitMs = 30000;

struct SyncAccount {
  std::string user_name;
  std::string password;
  std::string machine_id;
  std::string computer_name;
  int local_encryption_type = 2;  // the userinfo.encryption_type setting
};

// The account settings, this machine's id and name, and the local encryption type.
SyncAccount CurrentSyncAccount();

// Sets *manifest (reset first) and may set *encryption_type to the server's type (or the local
// one after a registration). 0, RESULT_CANCELLED, or the server or transport code that ended the
// synchronisation (*manifest then null). status (may be null) receives MSG_PHASE_CONNECTING
// whenever the manifest is downloaded, created or the machine registered, and the download's
// progress. *taken_anew (may be null) tells whether the manifest is other than the stored one
// (downloaded or created), so that versions may have left it. stored_layout (may be null): what
// the engine knows of the stored row, used and updated by the load and store (StoreManifest).
int32_t SyncManifest(ServerConnection& connection, const SyncAccount& account,
                     MessageQueue* status, std::unique_ptr<Manifest>* manifest,
                     int* encryption_type, bool* taken_anew = nullptr,
                     StoredManifestLayout* stored_layout = nullptr);

// The user section: "USERS|" and the account names joined by "|", then per standard folder
// "<account>\<label>|<path>"; lines joined by "\n", none after the last. "All Users" reads the
// machine-wide folders; every local account with a loaded or loadable hive follows.
std::string BuildManifestUserText();

}  // namespace zarn
